// Data-type mapping rules of a record set read on demand: a field that a rule
// names keeps its fetched type and reads (and is written) as the rule's type
// through a converter pair, with the mapped length and scale; a rule that the
// fetch itself serves, or that asks for the field's own type, maps nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "convert/ConvertModule.h"
#include "convert/MSDataTypeMap.h"
#include "core/KdDateUtils.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsParamSupport.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

const auto NewRecordSet = &NewOn<TTDS7RecordSet>;

// A rule of the record set's own list for the column named `name`.
TKdMapRule* NameRule(TSqlRecordSet& rs, const char16_t* name, uint16_t dataType, int32_t length = -1,
                     int32_t scale = -1, bool ignoreErrors = false, const char16_t* format = u"") {
  return rs.DataTypeMap().AddRule(name, 0, -1, -1, -1, -1, dataType, length, scale, ignoreErrors, format);
}

TKdFieldDesc& Field(TKdRecordSet& rs, const char16_t* name) {
  return *static_cast<TKdFieldDesc*>(rs.FieldByName(name));
}

// The first record of an open record set.
std::unique_ptr<uint8_t[]> FirstRecord(TKdRecordSet& rs) {
  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  rs.SetToBegin();
  rs.GetNextRecord(rec.get());
  return rec;
}

// The field's value read through its converter, as 8-bit text.
std::string MappedText(TKdRecordSet& rs, const TFieldDesc& field, uint8_t* rec) {
  char text[64] = {};
  bool blank = false;
  rs.GetField(field, rec, text, blank, true);
  return blank ? "NULL" : text;
}

// The converter pairs are the conversion modules', which the driver starts at load.
class ConversionStarted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (IsModuleStarted(kConvertModule)) return;
    EnsureCoreStarted();
    StartupModules(kConvertModules);
    FStartedHere = true;
  }
  static void TearDownTestSuite() {
    if (FStartedHere) ShutdownModules();
    FStartedHere = false;
  }

 private:
  static inline bool FStartedHere = false;
};

class TdsRecordSetMapping : public ConversionStarted {
 protected:
  void SetUp() override {
    FConnection = Connected(FServer);
    FConnection->ExecSQL(
        u"CREATE TABLE m (n int, v varchar(10), tiny tinyint, d decimal(10,2), bm varbinary(max), b varbinary(4))");
    FConnection->ExecSQL(u"INSERT INTO m VALUES (12345, 'abc', 7, 12.5, CAST('long' AS varbinary(max)), 0x0102)");
  }
  std::unique_ptr<TTDS7RecordSet> Query(const WideString& sql = u"SELECT n, v, tiny, d, bm, b FROM m") {
    return NewRecordSet(*FConnection, sql);
  }

  Server FServer;
  std::unique_ptr<TMSSQLConnection> FConnection;
};

// int to a string of 8 characters: the field stays an integer, read as it
// was fetched without conversion and as text through its converter.
TEST_F(TdsRecordSetMapping, IntReadAsStringOnDemand) {
  auto rs = Query();
  NameRule(*rs, u"n", dtAStr, 8);
  rs->Open();
  TKdFieldDesc& n = Field(*rs, u"n");
  EXPECT_EQ(n.DataType(), dtInt32);
  EXPECT_EQ(n.MappedDataType(), dtAStr);
  ASSERT_NE(n.MapRule, nullptr);
  EXPECT_NE(n.OnDemandConverter, nullptr);
  EXPECT_EQ(n.MapLength, 8);
  auto rec = FirstRecord(*rs);
  int32_t stored = 0;
  bool blank = true;
  rs->GetField(n, rec.get(), &stored, blank);
  EXPECT_EQ(stored, 12345);
  EXPECT_EQ(MappedText(*rs, n, rec.get()), "12345");
  Variant value;
  rs->GetMappedFieldAsVariant(n, rec.get(), value);
  EXPECT_EQ(Utf16ToUtf8(value.AsString()), "12345");
  rs->GetFieldAsVariant(n, rec.get(), value);
  EXPECT_EQ(value.AsInteger(), 12345);

  // Written back as text of the mapped type into the integer.
  char text[] = "-77";
  EXPECT_FALSE(rs->PutField(n, rec.get(), text, true));
  rs->GetField(n, rec.get(), &stored, blank);
  EXPECT_EQ(stored, -77);

  // A null value converts nothing.
  rs->SetNull(n, rec.get(), true);
  EXPECT_EQ(MappedText(*rs, n, rec.get()), "NULL");
  EXPECT_TRUE(rs->GetMappedFieldBuf(rec.get(), n).IsBlank);
}

// Where the rule's type is served at fetch the field takes that type and
// nothing is left to convert; otherwise the rule is read on demand. The
// mapped length and scale come from the rule, else the pair's calculators,
// else 20 for text and the field's own for other types.
TEST_F(TdsRecordSetMapping, FetchOrOnDemandAndTheMappedLengthAndScale) {
  struct Case {
    const char16_t* column;
    uint16_t ruleType;
    int32_t ruleLength, ruleScale;
    uint16_t fieldType;  // as fetched
    bool converted;
    bool keepsRule;
    int32_t mapLength, mapScale;
    const char* text;  // read through the converter as 8-bit text
  } cases[] = {
      // varchar to UTF-16 at fetch; tinyint is fetched as a byte and read as text on demand.
      {u"v", dtWStr, -1, -1, dtWStr, false, false, -1, -1, nullptr},
      {u"tiny", dtAStr, -1, -1, dtUInt8, true, true, 20, 0, "7"},
      // A string of another length is the string converted.
      {u"v", dtAStr, 2, -1, dtAStr, true, true, 2, 0, nullptr},
      {u"v", dtAStr, 10, -1, dtAStr, false, false, -1, -1, nullptr},
      // int to a float: the field's length and scale.
      {u"n", dtFloat, -1, -1, dtInt32, true, true, 0, 0, nullptr},
      {u"n", dtAStr, -1, -1, dtInt32, true, true, 20, 0, "12345"},
      // decimal(10,2) is fetched as FMTBCD (enabled here): another scale is converted, its own is not.
      {u"d", dtFMTBCD, 10, 4, dtFMTBCD, true, true, 10, 4, nullptr},
      {u"d", dtFMTBCD, 10, 2, dtFMTBCD, false, false, -1, -1, nullptr},
  };
  FConnection->SetEnableFMTBCD(true);
  for (const Case& k : cases) {
    SCOPED_TRACE(Utf16ToUtf8(k.column) + " to " + std::to_string(k.ruleType) + "(" + std::to_string(k.ruleLength) +
                 "," + std::to_string(k.ruleScale) + ")");
    auto rs = Query();
    NameRule(*rs, k.column, k.ruleType, k.ruleLength, k.ruleScale);
    rs->Open();
    TKdFieldDesc& field = Field(*rs, k.column);
    EXPECT_EQ(field.DataType(), k.fieldType);
    EXPECT_EQ(field.OnDemandConverter != nullptr, k.converted);
    EXPECT_EQ(field.MapRule != nullptr, k.keepsRule);
    EXPECT_EQ(field.MappedDataType(), k.converted ? k.ruleType : k.fieldType);
    EXPECT_EQ(field.MapLength, k.mapLength);
    EXPECT_EQ(field.MapScale, k.mapScale);
    if (k.text) {
      auto rec = FirstRecord(*rs);
      EXPECT_EQ(MappedText(*rs, field, rec.get()), k.text);
    }
  }
}

// A decimal column a rule keeps as a real or as a decimal of the core's is
// read from its numeric bytes; which decimal type it takes follows the BCD
// settings: BCD where it holds the value under sensible mapping, else FMTBCD
// when enabled, else BCD when enabled, else a real.
TEST_F(TdsRecordSetMapping, DecimalKeptAsRealOrDecimalByTheBcdSettings) {
  FConnection->ExecSQL(u"CREATE TABLE w (d decimal(20,2))");
  FConnection->ExecSQL(u"INSERT INTO w VALUES (123456789012345678.91)");
  struct Case {
    const char16_t* sql;
    uint16_t ruleType;
    bool bcd, fmtBcd, sensible;
    uint16_t fieldType;
    const char* value;
  } cases[] = {
      {u"SELECT d FROM m", dtFloat, false, false, false, dtFloat, "12.5"},
      // A rule for BCD keeps a decimal as a real.
      {u"SELECT d FROM m", dtBCD, true, true, true, dtFloat, "12.5"},
      {u"SELECT d FROM m", dtFMTBCD, false, false, false, dtFloat, "12.5"},
      {u"SELECT d FROM m", dtFMTBCD, false, true, false, dtFMTBCD, "12.5"},
      {u"SELECT d FROM m", dtFMTBCD, true, true, true, dtBCD, "12.5"},
      {u"SELECT d FROM m", dtFMTBCD, true, false, false, dtBCD, "12.5"},
      // Past the 15 digits of BCD the exact decimal, when there is one.
      {u"SELECT d FROM w", dtFMTBCD, true, true, true, dtFMTBCD, "123456789012345678.91"},
      {u"SELECT d FROM w", dtFMTBCD, true, false, true, dtFloat, "1.23456789012346E17"},
      {u"SELECT d FROM w", dtFloat, false, false, false, dtFloat, "1.23456789012346E17"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Utf16ToUtf8(k.sql) + " to " + std::to_string(k.ruleType) + (k.bcd ? " bcd" : "") +
                 (k.fmtBcd ? " fmtbcd" : "") + (k.sensible ? " sensible" : ""));
    FConnection->SetEnableBCD(k.bcd);
    FConnection->SetEnableFMTBCD(k.fmtBcd);
    auto rs = Query(k.sql);
    rs->GetCommand()->SetProp(propSensibleBCDMapping, Variant(k.sensible));
    NameRule(*rs, u"d", k.ruleType);
    rs->Open();
    TKdFieldDesc& d = Field(*rs, u"d");
    EXPECT_EQ(d.DataType(), k.fieldType);
    auto rec = FirstRecord(*rs);
    Variant value;
    rs->GetFieldAsVariant(d, rec.get(), value);
    EXPECT_EQ(Utf16ToUtf8(value.AsString()), k.value);
  }
}

// A value the mapped type cannot hold: an error that names the field and the
// value, nothing written; with a rule that ignores errors the cut value.
TEST_F(TdsRecordSetMapping, ConversionFailureNamesTheFieldAndValue) {
  auto rs = Query();
  NameRule(*rs, u"n", dtAStr, 3);
  rs->Open();
  TKdFieldDesc& n = Field(*rs, u"n");
  auto rec = FirstRecord(*rs);
  char text[16] = "unchanged";
  bool blank = false;
  try {
    rs->GetField(n, rec.get(), text, blank, true);
    ADD_FAILURE() << "no error";
  } catch (const EDataMappingError& e) {
    EXPECT_STREQ(e.what(), "Field: n; Value is too long: 12345");
  }
  EXPECT_STREQ(text, "unchanged");
  // Text that is no integer is not written.
  char bad[] = "abc";
  EXPECT_EQ(ErrorText([&] { rs->PutField(n, rec.get(), bad, true); }), "Field: n; abc is an invalid integer value");
  int32_t stored = 0;
  rs->GetField(n, rec.get(), &stored, blank);
  EXPECT_EQ(stored, 12345);

  // A mapped length no field holds fails the open with a clear error.
  auto huge = Query();
  NameRule(*huge, u"n", dtWStr, 70000);
  EXPECT_EQ(ErrorText([&] { huge->Open(); }), "Field n: the mapped length 70000 is more than a field holds (65535)");

  auto tolerant = Query();
  NameRule(*tolerant, u"n", dtAStr, 3, -1, true);
  tolerant->Open();
  auto row = FirstRecord(*tolerant);
  EXPECT_EQ(MappedText(*tolerant, Field(*tolerant, u"n"), row.get()), "123");
}

// A converted value is of the mapped type to what checks it before it is
// stored (a field constraint) and to trimming, which only trims the field's own text.
TEST_F(TdsRecordSetMapping, ConstraintAndTrimmingSeeTheMappedType) {
  FConnection->ExecSQL(u"CREATE TABLE c (code char(6))");
  FConnection->ExecSQL(u"INSERT INTO c VALUES ('42')");
  auto rs = Query(u"SELECT n, code FROM m, c");
  NameRule(*rs, u"n", dtAStr, 8);
  NameRule(*rs, u"code", dtInt32);
  rs->SetTrimFixedChar(true);
  rs->Open();
  TKdFieldDesc& n = Field(*rs, u"n");
  TKdFieldDesc& code = Field(*rs, u"code");
  auto rec = FirstRecord(*rs);

  auto& not13 = *rs->FieldConstraints().Emplace<TFieldConstraint>(rs.get(), u"VALUE <> '13'", u"13 is refused", &n,
                                                                   true);
  n.CustomConstraint = &not13;
  char refused[] = "13";
  EXPECT_EQ(ErrorText([&] { rs->PutField(n, rec.get(), refused, true); }), "13 is refused");
  EXPECT_EQ(MappedText(*rs, n, rec.get()), "12345");
  char taken[] = "14";
  rs->PutField(n, rec.get(), taken, true);
  EXPECT_EQ(MappedText(*rs, n, rec.get()), "14");
  n.CustomConstraint = nullptr;

  // The fixed text "42    " reads as the integer 42, its bytes untouched by trimming.
  int32_t number[2] = {0, -1};
  bool blank = true;
  rs->GetField(code, rec.get(), number, blank, true);
  EXPECT_EQ(number[0], 42);
  EXPECT_EQ(number[1], -1);
}

// Rules by database type and from the connection apply too; a disabled list
// of the record set maps nothing.
TEST_F(TdsRecordSetMapping, RulesOfTheConnectionAndByType) {
  FConnection->DataTypeMap()->AddRule(u"", msInt, -1, -1, -1, -1, dtWStr, 6, -1, false, u"");
  auto rs = Query();
  rs->Open();
  TKdFieldDesc& n = Field(*rs, u"n");
  EXPECT_EQ(n.MappedDataType(), dtWStr);
  EXPECT_EQ(n.MapLength, 6);
  TKdMapRule* rule = nullptr;
  EXPECT_NE(rs->GetMapOnDemandConverter(dtInt32, msInt, 4, 0, rule), nullptr);
  EXPECT_NE(rule, nullptr);
  EXPECT_EQ(rs->GetMapOnDemandConverter(dtInt32, msBigint, 8, 0, rule), nullptr);
  EXPECT_EQ(rule, nullptr);

  auto off = Query();
  off->DataTypeMap().SetEnabled(false);
  off->Open();
  EXPECT_EQ(Field(*off, u"n").MapRule, nullptr);
  EXPECT_EQ(Field(*off, u"n").MappedDataType(), dtInt32);
}

// The field keeps its own copy of the rule: reading stays sound after the
// rule list is emptied while the fields live.
TEST_F(TdsRecordSetMapping, RuleListClearedWhileTheFieldsLive) {
  auto rs = Query();
  NameRule(*rs, u"n", dtAStr, 8);
  rs->Open();
  rs->DataTypeMap().Clear();
  auto rec = FirstRecord(*rs);
  EXPECT_EQ(MappedText(*rs, Field(*rs, u"n"), rec.get()), "12345");
}

// A mapped type whose value lies elsewhere (a large value, a heap string):
// the converted copy owns it, or its own reference to a large value it
// shares with the field, and lets it go.
TEST_F(TdsRecordSetMapping, MappedCopyOfALargeValueOrHeapText) {
  struct Case {
    const char16_t* column;
    uint16_t type;
    const char* value;
  } cases[] = {
      {u"bm", dtMemo, "long"}, {u"b", dtBlob, "0x0102"}, {u"n", dtExtAStr, "12345"}, {u"n", dtExtWStr, "12345"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    auto rs = Query();
    NameRule(*rs, k.column, k.type);
    rs->Open();
    TKdFieldDesc& field = Field(*rs, k.column);
    ASSERT_NE(field.OnDemandConverter, nullptr);
    auto rec = FirstRecord(*rs);
    Variant value;
    rs->GetMappedFieldAsVariant(field, rec.get(), value);
    EXPECT_EQ(value.IsArray() ? "0x" + Hex(value.Array()->Data) : Utf16ToUtf8(value.AsString()), k.value);
  }
}

// Date fields keep date-times; their converter reads and writes the day
// number through a temporary.
using TSqlRecordSetMapping = ConversionStarted;

TEST_F(TSqlRecordSetMapping, DateFieldThroughItsTemporary) {
  TTDS7RecordSet rs;
  rs.AutoInitFields = false;
  std::unique_ptr<TFieldDesc> field = rs.CreateFieldDesc();
  field->Name = field->ActualName = u"day";
  field->SetDataType(dtDate);
  field->Size = rs.GetBufferSize(dtDate, 0);
  field->FieldNo = 1;
  field->ActualFieldNo = 1;
  rs.Fields().Add(std::move(field));
  NameRule(rs, u"day", dtSQLTimeStamp);
  rs.InitFields();
  TKdFieldDesc& day = Field(rs, u"day");
  ASSERT_NE(day.OnDemandConverter, nullptr);

  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  rs.InitRecord(rec.get());
  const int32_t leapDay = DateTimeToTimeStamp(MakeDateTime(2024, 2, 29, 0, 0, 0, 0)).Date;
  rs.PutField(day, rec.get(), &leapDay);
  TSQLTimeStamp stamp;
  bool blank = true;
  rs.GetField(day, rec.get(), &stamp, blank, true);
  EXPECT_EQ(stamp, (TSQLTimeStamp{2024, 2, 29, 0, 0, 0, 0}));
  // A time stamp written back lands on its day.
  stamp.Day = 1;
  rs.PutField(day, rec.get(), &stamp, true);
  int32_t stored = 0;
  rs.GetField(day, rec.get(), &stored, blank);
  EXPECT_EQ(stored, leapDay - 28);
}

}  // namespace
