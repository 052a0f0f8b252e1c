/*
 * Pins the lookup tables that describe SQL Server column types, and the conversions around them,
 * to literal expected values. The tests go from a type byte to its details, from a collation to a
 * code page and an encoding, and between type bytes and internal data type numbers. Numeric
 * lookups that find nothing are expected to give 0, and blank table rows have an empty name. The
 * last test runs the collation lookup from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/Encoding.h"

#include "sqlserver/TdsDataTypeMap.h"
#include "sqlserver/TdsTypes.h"

using namespace tarnell;

TEST(TdsTypes, Tds7TableRows) {
  const TTdsTypeDetails& intn = Tds7TypeToDetails[0x26];
  EXPECT_EQ(intn.Name, "INTNTYPE");
  EXPECT_EQ(intn.SqlType, "");
  EXPECT_EQ(intn.Fmt, "INT");
  EXPECT_EQ(intn.LengthType, 1);
  EXPECT_TRUE(intn.LengthSubstitutes);
  EXPECT_TRUE(intn.IsNullable);
  EXPECT_FALSE(intn.IsCharType);

  // A byte with no type still has a row, with an empty name and zero length, so callers must test
  // the name or length to detect an unknown type.
  EXPECT_EQ(Tds7TypeToDetails[0x21].Name, "");
  EXPECT_EQ(Tds7TypeToDetails[0x21].MaxLength, 0);
  EXPECT_EQ(Tds7TypeToDetails[0x00].Name, "");

  const TTdsTypeDetails& nvarchar = Tds7TypeToDetails[TdsType::NVARCHARTYPE];
  EXPECT_EQ(nvarchar.Fmt, "NVARCHAR(%s)");
  EXPECT_EQ(nvarchar.MaxLength, 4000);
  EXPECT_EQ(nvarchar.PropBytes, 7);
  // The flags are joined in one condition, so a failure says only that at least one of them
  // differs, not which.
  EXPECT_TRUE(nvarchar.IsCharType && nvarchar.IsNCharType && nvarchar.UnlimitedMaxLengthIndicator &&
              nvarchar.VarLength && nvarchar.FmtHasLength);
  EXPECT_FALSE(nvarchar.IsAnsiType || nvarchar.IsFixed || nvarchar.EmptyPossible);

  const TTdsTypeDetails& udt = Tds7TypeToDetails[TdsType::UDTTYPE];
  EXPECT_EQ(udt.MaxLength, -1);
  EXPECT_EQ(udt.Fmt, "geometry");
  EXPECT_TRUE(udt.IsUDT && udt.IsBinType && udt.UnlimitedMaxLengthIndicator);

  const TTdsTypeDetails& text = Tds7TypeToDetails[TdsType::TEXTTYPE];
  EXPECT_TRUE(text.HasTableName && text.HasTextPointer && text.IsAnsiType && text.EmptyPossible);
  EXPECT_EQ(text.MaxLength, 134217727);

  const TTdsTypeDetails& decimal = Tds7TypeToDetails[TdsType::DECIMALNTYPE];
  EXPECT_TRUE(decimal.HasScaleAndPrecision);
  EXPECT_EQ(decimal.MaxPrecision, 38);
  EXPECT_EQ(Tds7TypeToDetails[TdsType::DATETIMEOFFSETNTYPE].MaxPrecision, 34);
  EXPECT_EQ(Tds7TypeToDetails[TdsType::XMLTYPE].Fmt, "");

  // Covers the whole table, so a row that sets HasSchema, even the XML one, breaks this test.
  for (const TTdsTypeDetails& d : Tds7TypeToDetails) EXPECT_FALSE(d.HasSchema);
}

TEST(TdsTypes, TdsTableIsTheStartingPoint) {
  // The same type byte has a different limit in each table, so the TDS 7 table replaces some
  // values as well as adding rows.
  EXPECT_EQ(TdsTypeToDetails[TdsType::BINARYTYPE].MaxLength, 65536);
  EXPECT_EQ(Tds7TypeToDetails[TdsType::BINARYTYPE].MaxLength, 8000);
  EXPECT_EQ(TdsTypeToDetails[TdsType::INTNTYPE].Name, "INTNTYPE");
  EXPECT_EQ(TdsTypeToDetails[TdsType::NVARCHARTYPE].Name, "");
  EXPECT_EQ(TdsTypeToDetails[TdsType::INT8TYPE].Name, "");
  // Counts named rows, so adding or removing a type means updating these totals. With 24 names in
  // one table and 41 in the other, at least 17 bytes are named only for TDS 7.
  int both = 0, tds7 = 0;
  for (int t = 0; t < 256; ++t) {
    both += !TdsTypeToDetails[t].Name.empty();
    tds7 += !Tds7TypeToDetails[t].Name.empty();
  }
  EXPECT_EQ(both, 24);
  EXPECT_EQ(tds7, 41);
}

TEST(TdsTypes, VariantTypes) {
  EXPECT_EQ(VariantTypeToTdsParamType(14), 0);  // decimal has no entry
  EXPECT_EQ(VariantTypeToTdsParamType(3), TdsType::INT4TYPE);
  EXPECT_EQ(VariantTypeToTdsParamType(6), TdsType::FLT8TYPE);
  EXPECT_EQ(VariantTypeToTdsParamType(256), TdsType::BIGVARCHRTYPE);
  EXPECT_EQ(VariantTypeToTdsParamType(258), TdsType::NVARCHARTYPE);
  // 258 is mapped and its neighbour 259 is not. Together with the largest 32-bit value this shows
  // that the argument may be any number and must not index a table unchecked.
  EXPECT_EQ(VariantTypeToTdsParamType(259), 0);
  EXPECT_EQ(VariantTypeToTdsParamType(0xFFFFFFFF), 0);
}

TEST(TdsTypes, CollationCodePages) {
  // Sort order 52 gives 1252 even for locale 0x0419, while the same locale with sort order 0 gives
  // its own 1251. A result of 0 means that neither part names a code page.
  struct Case {
    uint16_t lcid;
    uint8_t sortId;
    uint16_t codePage;
  } cases[] = {
      {0x0419, 52, 1252},  // the sort order wins
      {0x0419, 0, 1251},   {0x0409, 0, 1252},  {0x0439, 0, 0},      // Hindi: no ANSI code page
      {0x0411, 0, 932},    {0x0804, 0, 936},   {0x041E, 0, 874},    {0x0405, 0, 1250},
      {0x09FF, 0, 1256},   {0x7C68, 0, 1252},  {0x0427, 0, 1257},   {0x0000, 0, 0},
      {0x0409, 30, 437},   {0x0409, 61, 850},  {0x0409, 124, 1253}, {0x0409, 203, 936},
      {0x0409, 255, 1252}, {0x0409, 123, 1252},  // sort orders without a code page fall to the locale
  };
  for (const auto& c : cases) {
    TTDSCollation collation;
    collation.LCID = c.lcid;
    collation.SortId = c.sortId;
    // std::hex stays in force for the rest of the message, so sort order 52 is printed as 34.
    EXPECT_EQ(CollationToCodePage(collation), c.codePage) << std::hex << c.lcid << " " << int(c.sortId);
  }
  TTDSCollation hindi;
  hindi.LCID = 0x0439;
  // Compares addresses: the function has to return the shared encoding object itself, not an equal
  // copy.
  EXPECT_EQ(&CollationToEncoding(hindi), &Encoding::Default());  // no ANSI code page: the system's
  EXPECT_EQ(SortIdToCodePage(52), 1252);
  EXPECT_EQ(SortIdToCodePage(99), 0);
  EXPECT_EQ(LCIDToCodePage(0xFFFF), 0);
}

TEST(TdsTypes, CollationWireForm) {
  // The locale and the flags are two little-endian 16-bit values, followed by one sort order byte:
  // 09 04 reads as 0x0409, D0 00 as 0x00D0, and 0x34 is sort order 52.
  const uint8_t wire[] = {0x09, 0x04, 0xD0, 0x00, 0x34};
  const TTDSCollation c = TTDSCollation::FromWire(wire);
  EXPECT_EQ(c.LCID, 0x0409);
  EXPECT_EQ(c.Flags, 0x00D0);
  EXPECT_EQ(c.SortId, 0x34);
  uint8_t back[5];
  c.ToWire(back);
  EXPECT_EQ(0, memcmp(back, wire, 5));
}

// A _UTF8 collation (the flag in the collation's fourth byte) holds UTF-8,
// whatever its locale or sort order; the collation made for a code page
// names it again.
TEST(TdsTypes, Utf8CollationsAndCollationsOfCodePages) {
  const uint8_t latin1Utf8[] = {0x09, 0x04, 0xD0, 0x24, 0x00};  // Latin1_General_100_CI_AS_SC_UTF8
  EXPECT_EQ(CollationToCodePage(TTDSCollation::FromWire(latin1Utf8)), 65001);
  EXPECT_EQ(&CollationToEncoding(TTDSCollation::FromWire(latin1Utf8)), &Encoding::UTF8());
  // The same layout with a fourth byte of 0 takes the ordinary route: 19 04 is locale 0x0419,
  // which gives 1251.
  const uint8_t cyrillic[] = {0x19, 0x04, 0xD0, 0x00, 0x00};
  EXPECT_EQ(CollationToCodePage(TTDSCollation::FromWire(cyrillic)), 1251);
  for (const uint32_t codePage : {1252u, 1251u, 932u, 936u, 1253u, 65001u})
    EXPECT_EQ(CollationToCodePage(CodePageCollation(codePage)), codePage) << codePage;
  EXPECT_EQ(CodePageCollation(65001).LCID, 0x0409);
  // Such a code page does not survive the round trip: 28591 gets the collation of 1252, so it is
  // left out of the loop above.
  EXPECT_EQ(CodePageCollation(28591), CodePageCollation(1252));  // no locale of its own
}

TEST(TdsTypes, ClientCollation) {
  // A language without a region, 0x0009, is completed to 0x0409, and a locale of 0 gives the same
  // value, 1033 in decimal.
  TTDSCollation bare = MakeClientCollation(0x0009);
  EXPECT_EQ(bare.LCID, 0x0409);
  EXPECT_EQ(bare.Flags, 0x00D0);
  EXPECT_EQ(bare.SortId, 0);
  EXPECT_EQ(MakeClientCollation(0).LCID, 1033);
  // The low 16 bits, 0x0407, become the locale; the upper part, 0x0005, is combined with the
  // default flags 0x00D0 to give 0x00D5.
  const TTDSCollation withSort = MakeClientCollation(0x00050407);  // upper locale bits go to the flags
  EXPECT_EQ(withSort.LCID, 0x0407);
  EXPECT_EQ(withSort.Flags, 0x00D5);
}

TEST(TdsDataTypeMap, TdsToInternal) {
  EXPECT_EQ(TdsTypeToDataType(TdsType::BITTYPE), 156);  // BIT column
  EXPECT_EQ(TdsTypeToDataType(TdsType::BITNTYPE), 26);  // nullable BIT column: Boolean
  EXPECT_EQ(TdsTypeToDataType(TdsType::NVARCHARTYPE), 3);
  EXPECT_EQ(TdsTypeToDataType(TdsType::DATETIMEOFFSETNTYPE), 25);
  EXPECT_EQ(TdsTypeToDataType(TdsType::XMLTYPE), 40);
  EXPECT_EQ(TdsTypeToDataType(TdsType::UDTTYPE), 30);
  // NUMERIC and DECIMAL keep separate internal numbers, so neither may be folded into the other.
  EXPECT_EQ(TdsTypeToDataType(TdsType::NUMERICNTYPE), 153);
  EXPECT_EQ(TdsTypeToDataType(TdsType::DECIMALNTYPE), 154);
  EXPECT_EQ(TdsTypeToDataType(0x21), 0);
}

TEST(TdsDataTypeMap, InternalToTdsPerVersion) {
  // Expected type byte for each protocol version, where 0 means no mapping. The switch to a newer
  // type does not come at one version for all: 24 changes at TDS 7.2, but 21 and 22 only at 7.3.
  struct Case {
    uint16_t dataType;
    uint8_t tds71, tds72, tds73;
  } cases[] = {
      {21, TdsType::DATETIMNTYPE, TdsType::DATETIMNTYPE, TdsType::DATENTYPE},  // date
      {22, TdsType::DATETIMNTYPE, TdsType::DATETIMNTYPE, TdsType::TIMENTYPE},  // time
      {32, TdsType::NTEXTTYPE, TdsType::NVARCHARTYPE, TdsType::NVARCHARTYPE},  // WideMemo
      {30, TdsType::IMAGETYPE, TdsType::BIGVARBINTYPE, TdsType::BIGVARBINTYPE},
      {31, TdsType::TEXTTYPE, TdsType::BIGVARCHRTYPE, TdsType::BIGVARCHRTYPE},
      {33, TdsType::NVARCHARTYPE, TdsType::SSVARIANTTYPE, TdsType::SSVARIANTTYPE},
      {24, TdsType::DATETIMNTYPE, TdsType::DATETIME2NTYPE, TdsType::DATETIME2NTYPE},
      {25, 0, TdsType::DATETIMEOFFSETNTYPE, TdsType::DATETIMEOFFSETNTYPE},
      {10, TdsType::INTNTYPE, TdsType::INTNTYPE, TdsType::INTNTYPE},
      {154, TdsType::DECIMALNTYPE, TdsType::DECIMALNTYPE, TdsType::DECIMALNTYPE},
      {155, TdsType::GUIDTYPE, TdsType::GUIDTYPE, TdsType::GUIDTYPE},
      {151, TdsType::DATETIMETYPE, TdsType::DATETIMETYPE, TdsType::DATETIMETYPE},
      {5, 0, 0, 0},
      {157, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataTypeToTdsType(c.dataType, TdsVersions::TDS71), c.tds71) << c.dataType;
    EXPECT_EQ(DataTypeToTdsType(c.dataType, TdsVersions::TDS72), c.tds72) << c.dataType;
    EXPECT_EQ(DataTypeToTdsType(c.dataType, TdsVersions::TDS73A), c.tds73) << c.dataType;
    // TDS 7.4 has no column of its own because it must give the same types as 7.3.
    EXPECT_EQ(DataTypeToTdsType(c.dataType, TdsVersions::TDS74), c.tds73) << c.dataType;
  }
}

TEST(TdsDataTypeMap, UserTypes) {
  EXPECT_EQ(DataTypeToUserType(7), 5u);
  EXPECT_EQ(DataTypeToUserType(10), 42u);
  EXPECT_EQ(DataTypeToUserType(154), 26u);
  EXPECT_EQ(DataTypeToUserType(26), 16u);
  EXPECT_EQ(DataTypeToUserType(1), 0u);
  // A number far beyond the mapped ones gives 0, just as the unmapped 1 does.
  EXPECT_EQ(DataTypeToUserType(1000), 0u);
}

// Text of many collations decoded from many threads at once: the code-page
// tables behind them are created once, under a lock.
TEST(TdsTypes, CollationTextFromManyThreads) {
  // The first row and the one with sort order 30 share a locale but expect different characters,
  // so an encoding chosen or cached by locale alone would fail here.
  struct Case {
    uint16_t lcid;
    uint8_t sortId;
    char16_t expected;  // byte 0xE0 in the collation's code page
  } cases[] = {{0x0409, 0, u'\u00E0'}, {0x0419, 0, u'\u0430'}, {0x0408, 0, u'\u03B0'}, {0x040D, 0, u'\u05D0'},
               {0x0401, 0, u'\u00E0'}, {0x0405, 0, u'\u0155'}, {0x0409, 30, u'\u03B1'}, {0x041F, 0, u'\u00E0'}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The loop counter is captured by value because it changes while the threads run. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Each thread starts at a different row, so different code pages are requested at about
        // the same time; 50 rounds over 8 rows visit each row at least six times per thread.
        const auto& c = cases[(t + round) % std::size(cases)];
        TTDSCollation collation;
        collation.LCID = c.lcid;
        collation.SortId = c.sortId;
        const uint8_t byte = 0xE0;
        if (CollationToEncoding(collation).GetWideString(&byte, 1) != WideString(1, c.expected)) ++wrong;
      }
    });
  }
  // All threads must be joined before the count is read, and before the vector is destroyed, since
  // destroying a joinable std::thread ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}
