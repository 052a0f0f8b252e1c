/*
 * Checks how SQL Server column types are registered, recognised and paired with converters. Column
 * metadata is first turned into a type code by GetDBType; that code, with length, scale and the
 * requested data type, then selects a fetch converter, while on-demand converters are found by a
 * source and destination pair. Most tests only read the registry and the converter manager that
 * the whole process shares. The registration test fills a manager of its own, so its additions
 * cannot change what the other tests find.
 */
#include "convert/MSDataTypeMap.h"

#include <gtest/gtest.h>

#include <set>

#include "convert/ConverterMatrix.h"
#include "convert/DataConverterCatalog.h"
#include "convert/DataConverters.h"

namespace tarnell {
namespace {

// Serves as a procedure address for registering pairs; these tests never call it.
TConvertStatus Dummy(TConvertInfo&) { return TConvertStatus::csSuccess; }

// Looks up each type by code and by name, and checks whether a rule may give a length or scale for
// it. Decimal alone takes a scale; the character and binary types with a declared size take a
// length only.
TEST(MSDataTypeMap, TypeNamesAreRegistered) {
  struct Case {
    uint16_t code;
    const char16_t* name;
    bool length, scale;
  } cases[] = {
      {301, u"Bit", false, false},           {302, u"Tinyint", false, false},   {303, u"Smallint", false, false},
      {304, u"Int", false, false},           {305, u"Bigint", false, false},    {306, u"Decimal", true, true},
      {307, u"Smallmoney", false, false},    {308, u"Money", false, false},     {309, u"Float", false, false},
      {310, u"Real", false, false},          {311, u"Datetime", false, false},  {312, u"Smalldatetime", false, false},
      {313, u"Date", false, false},          {314, u"Time", false, false},      {315, u"Datetime2", false, false},
      {316, u"Datetimeoffset", false, false}, {317, u"Char", true, false},      {318, u"Varchar", true, false},
      {319, u"Text", false, false},          {320, u"NChar", true, false},      {321, u"NVarchar", true, false},
      {322, u"NText", false, false},         {323, u"Binary", true, false},     {324, u"Varbinary", true, false},
      {325, u"Image", false, false},         {326, u"Timestamp", false, false}, {327, u"UniqueIdentifier", false, false},
      {328, u"SqlVariant", false, false},    {329, u"Xml", false, false},
  };
  for (const Case& c : cases) {
    const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(c.code);
    // Ends the test on an unknown code, because the following checks dereference the pointer.
    ASSERT_NE(info, nullptr) << c.code;
    EXPECT_EQ(info->Name(), c.name);
    EXPECT_EQ(info->Length(), c.length) << c.code;
    EXPECT_EQ(info->Scale(), c.scale) << c.code;
    // Compares addresses: the lookup by name within provider 300 must reach the same entry as the
    // lookup by code.
    EXPECT_EQ(DBTypeInfos().FindTypeInfo(c.name, 300), info);
  }
  // 330 is the first code after the registered range 301 to 329.
  EXPECT_EQ(DBTypeInfos().FindTypeInfo(330), nullptr);
}

// Pins the settings of the shared manager. The default formats matter beyond it, since map rules
// without a format of their own take theirs from here.
TEST(MSDataTypeMap, ManagerOfTheProcess) {
  TMSConverterManager& manager = MSConverterManager();
  // Compares addresses, so a newly made rule list must use the shared manager and not one of its
  // own.
  EXPECT_EQ(&TMSMapRules().GetConverterManager(), &manager);
  EXPECT_EQ(manager.DefaultDateFormat(), u"yyyy-mm-dd");
  EXPECT_EQ(manager.DefaultTimeFormat(), u"hh:mm:ss.zzz");
  EXPECT_EQ(manager.DefaultDateTimeFormat(), u"yyyy-mm-dd hh:mm:ss.zzz");
  EXPECT_EQ(manager.GetDBProvider(), 300);
  EXPECT_EQ(manager.FetchConverters().Count(), 46);
  // No fetch converter computes a length or scale, and -1 leaves both length bounds open.
  manager.FetchConverters().ForEach([](const TFetchConverter& c) {
    EXPECT_EQ(c.FCalcLength, nullptr);
    EXPECT_EQ(c.FCalcScale, nullptr);
    EXPECT_EQ(c.FDBLengthMin, -1);
    EXPECT_EQ(c.FDBLengthMax, -1);
  });
}

// Asks which internal type a column's value is kept as when a given type is requested. Scale can
// decide: a decimal of scale 0 is available as Int32 through FMTBCD, one of scale 2 is not, and a
// scale of -1 counts as unknown and matches.
TEST(MSDataTypeMap, FetchConverters) {
  const TMSConverterManager& manager = MSConverterManager();
  // A keptAs of 0 means that no fetch converter may be found, as for Int to Int64.
  struct Case {
    uint16_t dbType;
    int32_t length, scale;
    uint16_t requested, keptAs;  // keptAs 0: none
  } cases[] = {
      {msDecimal, 18, 0, dtInt32, dtFMTBCD},    {msDecimal, 18, 2, dtInt32, 0},
      {msDecimal, 18, -1, dtUInt64, dtFMTBCD},  {msDecimal, 18, 2, dtBCD, dtFloat},
      {msDecimal, 18, 2, dtFloat, dtFloat},     {msDecimal, 18, 2, dtFMTBCD, dtFMTBCD},
      {msDecimal, 18, 2, dtAStr, dtFMTBCD},     {msDecimal, 18, 2, dtWStr, dtFMTBCD},
      {msDecimal, 18, 0, dtInt8, 0},            {msTinyint, 1, 0, dtInt16, dtUInt8},
      {msTinyint, 1, 0, dtWStr, dtUInt8},       {msTinyint, 1, 0, dtInt8, 0},
      {msDatetime2, 27, 7, dtSQLTimeStamp, dtSQLTimeStamp}, {msDatetime2, 27, 7, dtAStr, dtSQLTimeStamp},
      {msDatetime, 8, 3, dtSQLTimeStamp, 0},    {msChar, 10, 0, dtFixedAStr, dtAStr},
      {msChar, 10, 0, dtFixedWStr, dtWStr},     {msVarchar, 10, 0, dtWStr, dtWStr},
      {msVarchar, 10, 0, dtFixedAStr, 0},       {msNChar, 10, 0, dtAStr, dtAStr},
      {msNVarchar, 10, 0, dtWStr, dtWStr},      {msText, -1, -1, dtWStr, dtMemo},
      {msText, -1, -1, dtWideMemo, dtWideMemo}, {msNText, -1, -1, dtWStr, dtWideMemo},
      {msNText, -1, -1, dtMemo, dtMemo},        {msXml, -1, -1, dtWStr, dtWideMemo},
      {msXml, -1, -1, dtAStr, dtWideMemo},      {msXml, -1, -1, dtBlob, 0},
      {msInt, 4, 0, dtInt64, 0},
  };
  for (const Case& c : cases) {
    // The column's type, length and scale all take part in the choice, together with the requested
    // type.
    const TFetchConverter* found = manager.DetectFetchConverter(c.dbType, c.length, c.scale, c.requested);
    if (c.keptAs == 0) {
      EXPECT_EQ(found, nullptr) << c.dbType << " as " << c.requested;
    } else {
      ASSERT_NE(found, nullptr) << c.dbType << " as " << c.requested;
      EXPECT_EQ(found->FInternalDataType, c.keptAs) << c.dbType << " as " << c.requested;
    }
  }
}

TEST(MSDataTypeMap, XmlPairsShareBlobHandles) {
  const TMSConverterManager& manager = MSConverterManager();
  // Each pair is looked up both ways, as source and destination are ordered in the key.
  for (uint16_t other : {dtMemo, dtWideMemo, dtBlob}) {
    for (auto [source, dest] : {std::pair{other, dtXml}, std::pair{dtXml, other}}) {
      const TOnDemandConverter* pair = manager.DetectOnDemandConverter(source, dest);
      ASSERT_NE(pair, nullptr) << source << "->" << dest;
      EXPECT_EQ(pair->FGetDataConverter, &TDataConverters::CopyPtr);
      EXPECT_EQ(pair->FPutDataConverter, &TDataConverters::CopyPtr);
      // Handing over a pointer needs no length calculation.
      EXPECT_EQ(pair->FCalcLength, nullptr);
    }
  }
  // Text pairs go through the UTF-16 text-blob converters once those are built.
  const TOnDemandConverter* text = manager.DetectOnDemandConverter(dtAStr, dtXml);
  // The pair is registered only when the converters for both directions exist; with just one of
  // them the lookup has to give null.
  if (FindDataConverter("AStrToWideMemo") && FindDataConverter("WideMemoToAStr")) {
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->FGetDataConverter, FindDataConverter("AStrToWideMemo"));
    EXPECT_EQ(text->FPutDataConverter, FindDataConverter("WideMemoToAStr"));
  } else {
    EXPECT_EQ(text, nullptr);
  }
}

// Turns a column's type number, flags and length into the registered codes. For 129, flags 0 give
// 318 (Varchar), 0x10 gives 317 (Char) and 0x90 gives 319 (Text). Length decides elsewhere: for 6,
// lengths up to 10 give Smallmoney and 11 gives Money; for 135, 16 gives Smalldatetime, 17 and 23
// Datetime, and 27 Datetime2. A type with no counterpart gives 0.
TEST(MSDataTypeMap, GetDBType) {
  struct Case {
    uint16_t sqlType;
    uint32_t flags;
    int64_t length;
    uint16_t dbType;
  } cases[] = {
      {2, 0, 2, 303},     {18, 0, 2, 303},    {3, 0, 4, 304},     {19, 0, 4, 304},    {4, 0, 4, 310},
      {5, 0, 8, 309},     {6, 0, 8, 307},     {6, 0, 10, 307},    {6, 0, 19, 308},    {6, 0, 11, 308},
      {7, 0, 16, 312},    {135, 0, 16, 312},  {135, 0, 17, 311},  {135, 0, 23, 311},  {135, 0, 27, 315},
      {11, 0, 2, 301},    {12, 0, 0, 328},    {17, 0, 1, 302},    {20, 0, 8, 305},    {21, 0, 8, 305},
      {72, 0, 16, 327},   {128, 0x280, 8, 326}, {128, 0x90, 0, 325}, {128, 0x10, 8, 323}, {128, 0, 8, 324},
      {129, 0, 10, 318},  {129, 0, 8000, 318}, {129, 0x10, 10, 317}, {129, 0x90, 0, 319}, {130, 0, 10, 321},
      {130, 0x10, 10, 320}, {130, 0x80, 0, 322}, {131, 0, 19, 306}, {133, 0, 6, 313},  {141, 0, 0, 329},
      {145, 0, 10, 314},  {146, 0, 20, 316},  {0, 0, 0, 0},       {8, 0, 0, 0},       {999, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TMSConverterManager::GetDBType(c.sqlType, c.flags, c.length), c.dbType)
        << c.sqlType << " flags " << c.flags << " length " << c.length;
}

// The general matrix, the SQL Server fetch converters and xml pairs, and the
// ODBC layer's 251 pairs (914 pairs, 46 fetch converters) fit the initial
// tables: the full registration never grows them. Pairs whose converters are
// not built yet are registered with a stand-in, so the count is the full one.
TEST(MSDataTypeMap, FullRegistrationCausesNoGrowth) {
  // A local manager, since the pairs added below would otherwise stay in the shared one for the
  // rest of the process.
  TMSConverterManager manager;
  // Only pairs not yet present are added, so real converters stay in place and the count comes out
  // the same however many of them exist.
  for (const TMatrixPair& p : GeneralConverterMatrix())
    if (!manager.DetectOnDemandConverter(p.Source, p.Dest)) manager.AddOnDemandConverter(p.Source, p.Dest, Dummy, Dummy);
  // These five types in both directions make ten of the 16 xml pairs; the other six are the handle
  // pairs with Memo, WideMemo and Blob.
  for (uint16_t other : {dtAStr, dtWStr, dtExtAStr, dtExtWStr, dtBytes}) {
    if (!manager.DetectOnDemandConverter(other, dtXml)) manager.AddOnDemandConverter(other, dtXml, Dummy, Dummy);
    if (!manager.DetectOnDemandConverter(dtXml, other)) manager.AddOnDemandConverter(dtXml, other, Dummy, Dummy);
  }
  // The matrix, the xml pairs and the eight from time stamps with offset.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 647 + 16 + 8);
  // 6 codes here and 13 from the loop make 19, so each partner type yields 38 pairs.
  std::vector<uint16_t> odbcCodes = {151, 152, 153, 154, 155, 156};
  for (uint16_t code = 160; code <= 172; ++code) odbcCodes.push_back(code);
  // Stops at 251 = 6 * 38 + 23, inside the seventh partner type. Partners stay at 40 or below and
  // the codes start at 151, so no pair is added twice.
  int added = 0;
  for (uint16_t other = 1; other <= 40 && added < 251; ++other)
    for (uint16_t code : odbcCodes)
      for (auto [source, dest] : {std::pair{code, other}, std::pair{other, code}})
        if (added < 251) manager.AddOnDemandConverter(source, dest, Dummy, Dummy), ++added;
  // 671 + 251 pairs, well under the growth threshold of 2048, which is half the table length.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 922);
  EXPECT_EQ(manager.OnDemandConverters().TableLength(), 4096);
  EXPECT_EQ(manager.OnDemandConverters().GrowThreshold(), 2048);
  EXPECT_EQ(manager.FetchConverters().Count(), 46);
  EXPECT_EQ(manager.FetchConverters().TableLength(), 512);
  // Looks every matrix pair up again to show that the later additions displaced none of them.
  for (const TMatrixPair& p : GeneralConverterMatrix())
    EXPECT_NE(manager.DetectOnDemandConverter(p.Source, p.Dest), nullptr);
}

}  // namespace
}  // namespace tarnell
