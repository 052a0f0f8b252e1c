/*
 * Pins the memory layout and the small shared rules that the converters rely on. The static
 * assertions stop the build if a structure stored raw in a record buffer changes size or field
 * offset. The tests then check at run time how a type code and length become a slot size, which
 * types are held by reference, how statuses are ordered and turned into messages, and which format
 * settings the readers start from.
 */
#include "convert/DataTypes.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tarnell {
namespace {

// The record-buffer layouts the converters, the record cache and the ODBC
// layer share, on x86-64.
static_assert(sizeof(void*) == 8);
static_assert(kReferenceSlotSize == 8, "reference slots are pointer-sized");
// TBcd has no padding: two single-byte fields, then Fraction from byte 2 to the end. The same 34
// bytes are expected as the dtFMTBCD slot size below.
static_assert(sizeof(TBcd) == 34 && offsetof(TBcd, Precision) == 0 && offsetof(TBcd, SignSpecialPlaces) == 1 &&
              offsetof(TBcd, Fraction) == 2);
static_assert(sizeof(TSQLTimeStamp) == 16 && offsetof(TSQLTimeStamp, Month) == 2 &&
              offsetof(TSQLTimeStamp, Day) == 4 && offsetof(TSQLTimeStamp, Hour) == 6 &&
              offsetof(TSQLTimeStamp, Minute) == 8 && offsetof(TSQLTimeStamp, Second) == 10 &&
              offsetof(TSQLTimeStamp, Fractions) == 12);
static_assert(sizeof(TSQLTimeStampOffset) == 20 && offsetof(TSQLTimeStampOffset, Fractions) == 12 &&
              offsetof(TSQLTimeStampOffset, TimeZoneHour) == 16 && offsetof(TSQLTimeStampOffset, TimeZoneMinute) == 18);
static_assert(sizeof(TConvertStatus) == 1);
// The type may be larger in memory than the ten bytes a slot holds, so sizeof(long double) must
// not be used as the slot size.
static_assert(sizeof(long double) >= 10, "dtExtended slots hold the x87 80-bit form");

struct SlotCase {
  uint16_t code;
  int32_t length;
  int32_t size;
};

TEST(DataTypes, SlotSizeOfEveryType) {
  // Text slots have room for a terminator: length 10 takes 11 bytes narrow and (10 + 1) * 2 = 22
  // wide. dtVarBytes puts a two-byte length before the data, so 16 becomes 18. The 8-bit integers
  // still take two bytes, and the unknown code 999 falls back to 8.
  const SlotCase cases[] = {
      {dtAStr, 10, 11},        {dtExtAStr, 10, 8},      {dtWStr, 10, 22},      {dtExtWStr, 10, 8},
      {dtFixedAStr, 10, 0},    {dtFixedWStr, 10, 0},    {dtInt8, 0, 2},        {dtInt16, 0, 2},
      {dtInt32, 0, 4},         {dtInt64, 0, 8},         {dtUInt8, 0, 2},       {dtUInt16, 0, 2},
      {dtUInt32, 0, 4},        {dtUInt64, 0, 8},        {dtSingle, 0, 4},      {dtFloat, 0, 8},
      {dtExtended, 0, 10},     {dtCurrency, 0, 8},      {dtBCD, 0, 8},         {dtFMTBCD, 0, 34},
      {dtDate, 0, 8},          {dtTime, 0, 8},          {dtDateTime, 0, 8},    {dtSQLTimeStamp, 0, 16},
      {dtSQLTimeStampOffset, 0, 20}, {dtBool, 0, 2},    {dtBytes, 16, 17},     {dtVarBytes, 16, 18},
      {dtExtVarBytes, 16, 8},  {dtBlob, 0, 8},          {dtMemo, 0, 8},        {dtWideMemo, 0, 8},
      {dtVariant, 0, 8},       {dtGuid, 0, 39},         {dtXml, 0, 8},         {dtArray, 0, 8},
      {151, 0, 6},             {152, 0, 6},             {153, 0, 19},          {154, 0, 19},
      {155, 0, 16},            {156, 0, 1},             {999, 0, 8},
  };
  for (const SlotCase& c : cases)
    EXPECT_EQ(DataTypeSlotSize(c.code, c.length), c.size) << "type " << c.code;
}

TEST(DataTypes, ReferenceTypes) {
  for (uint16_t code : {dtExtAStr, dtExtWStr, dtExtVarBytes, dtBlob, dtMemo, dtWideMemo, dtVariant, dtXml}) {
    EXPECT_TRUE(IsReferenceDataType(code)) << code;
    // The length of 100 must not matter here, because the slot holds a reference and not the data.
    EXPECT_EQ(DataTypeSlotSize(code, 100), kReferenceSlotSize) << code;
  }
  for (uint16_t code : {dtAStr, dtWStr, dtInt32, dtFMTBCD, dtBytes, dtVarBytes, dtGuid})
    EXPECT_FALSE(IsReferenceDataType(code)) << code;
}

TEST(DataTypes, StatusMessages) {
  EXPECT_EQ(ConvertStatusMessages.size(), 18u);
  EXPECT_EQ(FormatConvertStatusMessage(TConvertStatus::csSuccess, u"x"), u"");
  EXPECT_EQ(FormatConvertStatusMessage(TConvertStatus::csStringTruncated, u"abc"), u"String value is too long: abc");
  EXPECT_EQ(FormatConvertStatusMessage(TConvertStatus::csInvalidValueScale, u"1.234"), u"1.234 has invalid scale");
  EXPECT_EQ(FormatConvertStatusMessage(TConvertStatus::csInvalidNumericValue, u"z"), u"z is an invalid numeric value");
  // The loop starts at 1 because success has an empty message with no place for the value. The
  // marker must appear and no raw %s may remain, wherever the template puts it.
  for (size_t i = 1; i < kConvertStatusCount; ++i) {
    const WideString text = FormatConvertStatusMessage(TConvertStatus(i), u"<v>");
    EXPECT_NE(text.find(u"<v>"), WideString::npos) << i;
    EXPECT_EQ(text.find(u"%s"), WideString::npos) << i;
  }
}

TEST(DataTypes, StatusesCombineByTheLargerCode) {
  // The larger code is the first argument here and the second one below, so returning a fixed side
  // would fail. The numeric order of the enumerators is therefore part of the contract.
  EXPECT_EQ(MaxStatus(TConvertStatus::csStringTruncated, TConvertStatus::csBinaryTruncated),
            TConvertStatus::csStringTruncated);
  EXPECT_EQ(MaxStatus(TConvertStatus::csSuccess, TConvertStatus::csInvalidNumericValue),
            TConvertStatus::csInvalidNumericValue);
  EXPECT_EQ(uint8_t(TConvertStatus::csValueOutOfRange), 10);
  EXPECT_EQ(uint8_t(TConvertStatus::csInvalidNumericValue), 17);
}

TEST(DataTypes, MappingErrors) {
  EXPECT_EQ(EDataTypeMappingError().Message(), u"Unexpected data type mapping error");
  const EDataMappingError e(u"Price", TConvertStatus::csValueOutOfRange, u"1E40");
  // The text is built from the field name and the formatted status message, which already contains
  // the value.
  EXPECT_EQ(e.Message(), u"Field: Price; Value is out of range: 1E40");
  const EDataTypeMappingError& base = e;
  EXPECT_NE(dynamic_cast<const Exception*>(&base), nullptr);
}

TEST(DataTypes, ReaderSettingsTemplateTakesOnlyWhatReadersUse) {
  const TFormatSettings& defaults = DefaultFormatSettings();
  const TFormatSettings& settings = ConvertFormatSettings();
  EXPECT_EQ(settings.ShortDateFormat, defaults.ShortDateFormat);
  EXPECT_EQ(settings.LongTimeFormat, defaults.LongTimeFormat);
  EXPECT_EQ(settings.DateSeparator, defaults.DateSeparator);
  EXPECT_EQ(settings.TimeSeparator, defaults.TimeSeparator);
  EXPECT_EQ(settings.DecimalSeparator, defaults.DecimalSeparator);
  EXPECT_EQ(settings.TimeAMString, defaults.TimeAMString);
  EXPECT_EQ(settings.TimePMString, defaults.TimePMString);
  // Members outside the copied set stay empty, so code using these settings can't rely on long
  // dates, short times or month names.
  EXPECT_TRUE(settings.LongDateFormat.empty());
  EXPECT_TRUE(settings.ShortTimeFormat.empty());
  EXPECT_TRUE(settings.LongMonthNames[0].empty());
}

}  // namespace
}  // namespace tarnell
