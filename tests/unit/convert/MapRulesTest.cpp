/*
 * Checks the rules that map a database column to a data type, and the registry of type names
 * behind them. AddRule first tests a rule against the registered types, then fills in a default
 * format from the list's converter manager, and only then does the rule take part in lookups. A
 * lookup goes either by field name or by database type, with length and scale narrowing the match,
 * and -1 stands for an open bound or an unknown value. The registry tests use a local
 * TDBTypeInfos, so the shared one keeps its entries.
 */
#include "convert/MapRules.h"

#include <gtest/gtest.h>

#include "convert/MSDataTypeMap.h"

namespace tarnell {
namespace {

// Returns the message of an exception of type E, or an empty text if nothing was raised. Any other
// exception type passes through and fails the test. E has to be named by the caller, while F is
// deduced.
template <class E, class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// A rule by DB type only: field name empty, all bounds open unless given.
TKdMapRule* AddTypeRule(TKdMapRules& rules, uint16_t dbType, uint16_t dataType, int32_t lengthMin = -1,
                        int32_t lengthMax = -1, int32_t scaleMin = -1, int32_t scaleMax = -1) {
  // The empty format asks for the default of the data type, and errors are not ignored.
  return rules.AddRule(u"", dbType, lengthMin, lengthMax, scaleMin, scaleMax, dataType, -1, -1, false, u"");
}

// A new rule restricts nothing: its bounds are -1 and not 0, because 0 is a real length or scale.
// A new list is enabled and raises on invalid rules.
TEST(MapRules, NewRulesAndLists) {
  const TKdMapRule rule;
  EXPECT_TRUE(rule.FFieldName.empty());
  EXPECT_EQ(rule.FDBType, 0);
  for (int32_t value : {rule.FDBLengthMin, rule.FDBLengthMax, rule.FDBScaleMin, rule.FDBScaleMax, rule.FFieldLength,
                        rule.FFieldScale})
    EXPECT_EQ(value, -1);
  EXPECT_TRUE(rule.FFormat.empty());
  EXPECT_FALSE(rule.FIgnoreErrors);
  EXPECT_EQ(rule.FDataType, 0);
  const TMSMapRules rules;
  EXPECT_TRUE(rules.Enabled());
  EXPECT_FALSE(rules.IgnoreInvalidRules());
  EXPECT_EQ(rules.Count(), 0);
}

// Feeds the same four invalid rules to the list twice, first raising and then with invalid rules
// ignored.
TEST(MapRules, InvalidRules) {
  TMSMapRules rules;
  using E = EInvalidDBTypeMapping;
  EXPECT_EQ(ErrorOf<E>([&] { AddTypeRule(rules, 0, dtInt32); }), "Database type is not defined");
  EXPECT_EQ(ErrorOf<E>([&] { AddTypeRule(rules, 999, dtInt32); }), "Unsupported database type: 999");
  // A minimum length alone already counts as giving a length, which Int does not take.
  EXPECT_EQ(ErrorOf<E>([&] { AddTypeRule(rules, msInt, dtInt64, 4); }),
            "Length cannot be specified for the \"Int\" database type");
  EXPECT_EQ(ErrorOf<E>([&] { AddTypeRule(rules, msVarchar, dtWStr, -1, -1, 0, 2); }),
            "Scale cannot be specified for the \"Varchar\" database type");
  // None of the four rejected rules may have been left in the list.
  EXPECT_EQ(rules.Count(), 0);
  EXPECT_NE(AddTypeRule(rules, msDecimal, dtFloat, 1, 18, 0, 4), nullptr);
  EXPECT_NE(AddTypeRule(rules, msVarchar, dtWStr, 1, 100), nullptr);
  EXPECT_EQ(rules.Count(), 2);

  // Now the same rules return null without raising. The count stays at the two valid rules, so a
  // caller that sets this must be ready for a null result.
  rules.SetIgnoreInvalidRules(true);
  EXPECT_EQ(AddTypeRule(rules, 0, dtInt32), nullptr);
  EXPECT_EQ(AddTypeRule(rules, 999, dtInt32), nullptr);
  EXPECT_EQ(AddTypeRule(rules, msInt, dtInt64, 4), nullptr);
  EXPECT_EQ(AddTypeRule(rules, msVarchar, dtWStr, -1, -1, 0, 2), nullptr);
  EXPECT_EQ(rules.Count(), 2);
}

// Check returns the exception object instead of throwing it, and null when the rule is valid. Type
// 0 passes here, although AddRule rejects it for a rule without a field name.
TEST(MapRules, CheckGivesTheErrorUnraised) {
  const TDBTypeInfos& infos = DBTypeInfos();
  EXPECT_EQ(infos.Check(msInt, -1, -1, -1, -1, true), nullptr);
  EXPECT_EQ(infos.Check(0, -1, -1, -1, -1, false), nullptr);
  // Only the upper scale bound is given, and that is enough to be refused for Bit.
  const auto error = infos.Check(msBit, -1, -1, -1, 3, false);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Message(), u"Scale cannot be specified for the \"Bit\" database type");
}

TEST(MapRules, AddRuleSetsEveryField) {
  TMSMapRules rules;
  // The four bounds 1, 18, 2 and 4 all differ, so two of them swapped on the way into the rule
  // would fail a check below.
  TKdMapRule* rule = rules.AddRule(u"Price", msDecimal, 1, 18, 2, 4, dtFMTBCD, 20, 2, true, u"fmt");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rules.Items(0), rule);
  EXPECT_EQ(rule->FFieldName, u"Price");
  EXPECT_EQ(rule->FDBType, msDecimal);
  EXPECT_EQ(rule->FDBLengthMin, 1);
  EXPECT_EQ(rule->FDBLengthMax, 18);
  EXPECT_EQ(rule->FDBScaleMin, 2);
  EXPECT_EQ(rule->FDBScaleMax, 4);
  EXPECT_EQ(rule->FDataType, dtFMTBCD);
  EXPECT_EQ(rule->FFieldLength, 20);
  EXPECT_EQ(rule->FFieldScale, 2);
  EXPECT_TRUE(rule->FIgnoreErrors);
  EXPECT_EQ(rule->FFormat, u"fmt");
  // The provider follows from the type code: Decimal is 306 and belongs to 300.
  EXPECT_EQ(rule->DBProvider(), 300);
}

// The default format depends on the target data type, not on the database type, which is Datetime
// in all of these rules. Types other than dates and times get none.
TEST(MapRules, DefaultFormats) {
  TMSMapRules rules;
  const std::pair<uint16_t, const char16_t*> cases[] = {{dtDate, u"yyyy-mm-dd"},
                                                        {dtTime, u"hh:mm:ss.zzz"},
                                                        {dtDateTime, u"yyyy-mm-dd hh:mm:ss.zzz"},
                                                        {dtSQLTimeStamp, u"yyyy-mm-dd hh:mm:ss.zzz"},
                                                        {dtInt32, u""},
                                                        {dtAStr, u""}};
  for (const auto& [dataType, format] : cases)
    EXPECT_EQ(AddTypeRule(rules, msDatetime, dataType)->FFormat, format) << dataType;
  // A format given by the caller wins over the default.
  EXPECT_EQ(rules.AddRule(u"", msDatetime, -1, -1, -1, -1, dtDate, -1, -1, false, u"dd.mm.yyyy")->FFormat,
            u"dd.mm.yyyy");

  // A list without a converter manager is a programming error; it adds nothing.
  TKdMapRules base;
  const std::string error = ErrorOf<EAssertionFailed>([&] { AddTypeRule(base, msDatetime, dtDate); });
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // prefix.
  EXPECT_EQ(error.rfind("Assertion failure", 0), 0u) << error;
  EXPECT_EQ(base.Count(), 0);
  // A target type that needs no default format does not ask for the manager, so this works even in
  // the plain list.
  EXPECT_NE(AddTypeRule(base, msDatetime, dtInt32), nullptr);
}

TEST(MapRules, FieldNameRules) {
  TMSMapRules rules;
  // Database type 0 is allowed once a field name is given, and the rule then fits columns of any
  // type. Names match without regard to case.
  ASSERT_NE(rules.AddRule(u"CustName", 0, -1, -1, -1, -1, dtWStr, -1, -1, false, u""), nullptr);
  for (uint16_t dbType : {msVarchar, msInt, msXml})
    EXPECT_EQ(rules.DetectFieldNameMapRule(u"CUSTNAME", dbType, 10, 0), rules.Items(0)) << dbType;
  EXPECT_EQ(rules.DetectFieldNameMapRule(u"Other", msVarchar, 10, 0), nullptr);
  // A rule by DB type alone is no field-name rule.
  EXPECT_EQ(rules.DetectDBTypeMapRule(msVarchar, 10, 0), nullptr);

  // A named rule whose type does not fit is passed over for a later one.
  TMSMapRules typed;
  // Both rules carry the same name but for its case, so the database type has to decide: Decimal
  // skips the first and takes the second, and Bit fits neither.
  typed.AddRule(u"Amount", msInt, -1, -1, -1, -1, dtInt64, -1, -1, false, u"");
  typed.AddRule(u"amount", msDecimal, -1, -1, -1, -1, dtFloat, -1, -1, false, u"");
  EXPECT_EQ(typed.DetectFieldNameMapRule(u"Amount", msDecimal, 18, 2), typed.Items(1));
  EXPECT_EQ(typed.DetectFieldNameMapRule(u"Amount", msInt, 4, 0), typed.Items(0));
  EXPECT_EQ(typed.DetectFieldNameMapRule(u"Amount", msBit, 1, 0), nullptr);
  // ... and found by its DB type for every column of that type.
  EXPECT_EQ(typed.DetectDBTypeMapRule(msDecimal, 10, 0), typed.Items(1));
}

// Bounds are inclusive on both ends, and an unknown length or scale of -1 in the lookup satisfies
// any bound.
TEST(MapRules, BoundsAndOpenLookups) {
  TMSMapRules rules;
  // Length 10 still fits this rule, while 11 and 0 do not. For Decimal, scale 0 takes the second
  // rule and 2 to 4 the third; scale 5 or length 39 finds none. An unknown scale would fit both
  // Decimal rules and goes to the earlier one.
  AddTypeRule(rules, msVarchar, dtAStr, 1, 10);
  AddTypeRule(rules, msDecimal, dtInt64, -1, -1, 0, 0);
  AddTypeRule(rules, msDecimal, dtFMTBCD, -1, 38, 2, 4);
  struct Case {
    uint16_t dbType;
    int32_t length, scale;
    int rule;  // index, -1 none
  } cases[] = {
      {msVarchar, 10, -1, 0}, {msVarchar, 11, -1, -1}, {msVarchar, -1, -1, 0}, {msVarchar, 1, 0, 0},
      {msVarchar, 0, -1, -1}, {msDecimal, 18, 0, 1},   {msDecimal, 18, -1, 1}, {msDecimal, 18, 2, 2},
      {msDecimal, 18, 5, -1}, {msDecimal, 39, 3, -1},  {msDecimal, -1, 3, 2},  {msDecimal, 38, 4, 2},
      {msNVarchar, 5, -1, -1},
  };
  for (const Case& c : cases) {
    const TKdMapRule* found = rules.DetectDBTypeMapRule(c.dbType, c.length, c.scale);
    EXPECT_EQ(found, c.rule < 0 ? nullptr : rules.Items(c.rule)) << c.dbType << " " << c.length << " " << c.scale;
  }
}

// Copies between the two rule classes. A full rule passes everything to another full rule, while a
// plain one passes on only what it has.
TEST(MapRules, AssignTo) {
  TKdMapRule source;
  source.FFieldName = u"F";
  source.FDBType = msChar;
  source.FDBLengthMin = 2;
  source.FDBLengthMax = 3;
  source.FFieldLength = 7;
  source.FFormat = u"x";
  source.FIgnoreErrors = true;
  source.FDataType = dtWStr;
  TKdMapRule dest;
  source.AssignTo(dest);
  EXPECT_EQ(dest.FFieldName, u"F");
  EXPECT_EQ(dest.FDBType, msChar);
  EXPECT_EQ(dest.FDBLengthMin, 2);
  EXPECT_EQ(dest.FDBLengthMax, 3);
  EXPECT_EQ(dest.FFieldLength, 7);
  EXPECT_EQ(dest.FFormat, u"x");
  EXPECT_TRUE(dest.FIgnoreErrors);
  EXPECT_EQ(dest.FDataType, dtWStr);
  TMapRule plain;
  source.AssignTo(plain);
  EXPECT_EQ(plain.FFieldName, u"F");
  // The plain rule must leave FDataType alone, so the dtInt8 set beforehand survives while the
  // field name is overwritten.
  TKdMapRule fromPlain;
  fromPlain.FDataType = dtInt8;
  plain.AssignTo(fromPlain);
  EXPECT_EQ(fromPlain.FDataType, dtInt8);
  EXPECT_EQ(fromPlain.FFieldName, u"F");
}

// A code is registered once: the second Add of 306 changes nothing, so its name stays Decimal and
// the count is 2. The same name may appear again under another provider.
TEST(DBTypeInfos, RegistryOfNames) {
  TDBTypeInfos infos;
  infos.Add(306, u"Decimal", true, true);
  infos.Add(306, u"Numeric", false, false);
  infos.Add(401, u"Decimal", false, false);
  EXPECT_EQ(infos.Count(), 2);
  ASSERT_NE(infos.FindTypeInfo(306), nullptr);
  EXPECT_EQ(infos.FindTypeInfo(306)->Name(), u"Decimal");
  EXPECT_TRUE(infos.FindTypeInfo(306)->Scale());
  EXPECT_EQ(infos.FindTypeInfo(306)->DBProvider(), 300);
  EXPECT_EQ(infos.FindTypeInfo(307), nullptr);
  // Lookup by name trims blanks and ignores case. A provider of 0 searches all providers and here
  // gives the earlier entry, while 500 has no types and gives null.
  EXPECT_EQ(infos.FindTypeInfo(u" decimal ", 300), infos.GetTypeInfo(0));
  EXPECT_EQ(infos.FindTypeInfo(u"DECIMAL", 400), infos.GetTypeInfo(1));
  EXPECT_EQ(infos.FindTypeInfo(u"Decimal", 0), infos.GetTypeInfo(0));
  EXPECT_EQ(infos.FindTypeInfo(u"Decimal", 500), nullptr);
  EXPECT_EQ(infos.FindTypeInfo(u"Numeric", 0), nullptr);
  // Deletion goes by index, and afterwards the code must no longer be found either.
  infos.Delete(0);
  EXPECT_EQ(infos.FindTypeInfo(306), nullptr);
  infos.Clear();
  EXPECT_EQ(infos.Count(), 0);
}

}  // namespace
}  // namespace tarnell
