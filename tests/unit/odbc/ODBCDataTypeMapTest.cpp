// The ODBC structures' converter pairs on a converter manager.
#include <algorithm>
#include <tuple>

#include "convert/ConverterManager.h"
#include "convert/MSDataTypeMap.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

// Checks which converter pairs a manager holds for the ODBC structure codes and which functions
// each pair carries. The first test registers the pairs on a fresh manager and compares every one
// with a rule that builds the converter's name from the two type codes. The second looks up chosen
// pairs on the manager that MSConverterManager returns. Both turn names into functions through
// FindODBCDataConverter, so they compare function pointers and convert no values.
class ODBCDataTypeMapTest : public ODBCUnitTest {};

// Relies on the structure codes forming one unbroken range; a code added outside these two bounds
// would be left out of the pair counts.
bool IsODBCCode(uint16_t type) { return type >= dtODBCDate && type <= dtIntervalMinuteToSecond; }

// The pairs of a manager that hold an ODBC structure code.
std::vector<const TOnDemandConverter*> ODBCPairs(const TConverterManager& manager) {
  // Holds pointers to the pairs ForEach hands out, not copies, so the manager has to outlive the
  // result.
  std::vector<const TOnDemandConverter*> pairs;
  manager.OnDemandConverters().ForEach([&](const TOnDemandConverter& pair) {
    // One test over both sides, so a pair with a structure code at each end is still collected
    // once.
    if (IsODBCCode(pair.FSourceDataType) || IsODBCCode(pair.FDestDataType)) pairs.push_back(&pair);
  });
  return pairs;
}

std::string RuleName(uint16_t source, uint16_t dest) {
  return ODBCConverterTypeName(source) + "To" + ODBCConverterTypeName(dest);
}

TEST_F(ODBCDataTypeMapTest, EveryPairFollowsTheNamingRule) {
  TConverterManager manager;
  // The count before registering is subtracted below. If registering also added a pair without a
  // structure code, the difference would exceed pairs.size().
  const int32_t before = manager.OnDemandConverters().Count();
  ASSERT_TRUE(ODBCPairs(manager).empty());
  TSQLODBCConverterManager::AddSQLODBCConvertersTo(manager);
  const auto pairs = ODBCPairs(manager);
  EXPECT_EQ(int32_t(pairs.size()), manager.OnDemandConverters().Count() - before);
  EXPECT_EQ(pairs.size(), 793u);
  int sized = 0;
  for (const TOnDemandConverter* pair : pairs) {
    const uint16_t s = pair->FSourceDataType, d = pair->FDestDataType;
    EXPECT_EQ(pair->FGetDataConverter, FindODBCDataConverter(RuleName(s, d))) << s << " " << d;
    // Put runs from destination back to source, hence the swapped arguments.
    EXPECT_EQ(pair->FPutDataConverter, FindODBCDataConverter(RuleName(d, s))) << s << " " << d;
    const bool decimal = s == dtBCD || s == dtFMTBCD || d == dtBCD || d == dtFMTBCD;
    // The size rule is one-sided: dtODBCBit to dtBCD carries size functions, dtBCD to dtODBCBit
    // does not.
    const bool withSizes = decimal && d != dtODBCBit;
    EXPECT_EQ(pair->FCalcLength, withSizes ? &TSizeConverters::Size0 : nullptr) << s << " " << d;
    EXPECT_EQ(pair->FCalcScale, pair->FCalcLength) << s << " " << d;
    sized += withSizes;
  }
  EXPECT_EQ(sized, 34);
  // Per structure code: pairs as source and as destination.
  const auto countOf = [&](uint16_t code, bool asSource) {
    return std::count_if(pairs.begin(), pairs.end(), [&](const TOnDemandConverter* pair) {
      return (asSource ? pair->FSourceDataType : pair->FDestDataType) == code;
    });
  };
  for (uint16_t code = dtIntervalYear; code <= dtIntervalMinuteToSecond; ++code) {
    // Codes up to dtIntervalSecond have more partners than the later ones: the next test finds
    // dtIntervalDay to dtInt32, but no pair for dtIntervalDayToSecond to dtInt32.
    const int expected = code <= dtIntervalSecond ? 38 : 21;
    EXPECT_EQ(countOf(code, true), expected) << code;
    EXPECT_EQ(countOf(code, false), expected) << code;
  }
  // dtODBCBit is a destination once more than a source; the next test shows such a one-way pair,
  // dtBlob to dtODBCBit.
  for (const auto& [code, asSource, asDest] : {std::tuple{dtODBCNumeric, 31, 31}, std::tuple{dtODBCDecimal, 31, 31},
                                               std::tuple{dtODBCBit, 31, 32}, std::tuple{dtODBCDate, 10, 10},
                                               std::tuple{dtODBCTime, 10, 10}, std::tuple{dtODBCGuid, 8, 8}}) {
    EXPECT_EQ(countOf(code, true), asSource) << code;
    EXPECT_EQ(countOf(code, false), asDest) << code;
  }
}

TEST_F(ODBCDataTypeMapTest, StartUpRegistersOnTheSQLServerManager) {
  const TConverterManager& manager = MSConverterManager();
  const struct {
    uint16_t source, dest;
    // Several pairs can share a converter: dtODBCDecimal to itself also expects NumericToNumeric.
    const char* get;  // nullptr: no pair
  } lookups[] = {
      {dtIntervalDay, dtInt32, "IntervalToInt32"},
      {dtInt32, dtIntervalDay, "Int32ToInterval"},
      {dtIntervalDayToSecond, dtInt32, nullptr},
      {dtIntervalDayToSecond, dtAStr, "IntervalToAStr"},
      {dtIntervalHour, dtIntervalDayToSecond, "IntervalToInterval"},
      {dtIntervalDay, dtIntervalDay, nullptr},
      {dtIntervalDay, dtCurrency, nullptr},
      {dtIntervalDay, dtDate, nullptr},
      {dtIntervalYearToMonth, dtODBCBit, nullptr},
      {dtODBCNumeric, dtCurrency, "NumericToFloat"},
      {dtODBCNumeric, dtODBCNumeric, "NumericToNumeric"},
      {dtODBCDecimal, dtODBCDecimal, "NumericToNumeric"},
      {dtODBCDecimal, dtIntervalMinute, "NumericToInterval"},
      {dtODBCNumeric, dtIntervalMinuteToSecond, nullptr},
      {dtODBCBit, dtUInt64, "BitToUInt64"},
      {dtUInt64, dtODBCBit, "UInt64ToBit"},
      {dtBlob, dtODBCBit, "BlobToBit"},
      {dtODBCBit, dtBlob, nullptr},
      {dtODBCBit, dtCurrency, "BitToFloat"},
      {dtODBCDate, dtBCD, nullptr},
      {dtODBCDate, dtDate, "ODBCDateToDate"},
      {dtSQLTimeStamp, dtODBCTime, "SQLTimeStampToODBCTime"},
      {dtODBCGuid, dtGuid, "ODBCGuidToGuid"},
      {dtODBCGuid, dtDate, nullptr},
  };
  for (const auto& lookup : lookups) {
    const TOnDemandConverter* pair = manager.DetectOnDemandConverter(lookup.source, lookup.dest);
    if (!lookup.get) {
      EXPECT_EQ(pair, nullptr) << lookup.source << " " << lookup.dest;
      continue;
    }
    // Stops the test on a missing pair, because the next line dereferences it.
    ASSERT_NE(pair, nullptr) << lookup.get;
    EXPECT_EQ(pair->FGetDataConverter, FindODBCDataConverter(lookup.get)) << lookup.get;
    // Put goes the other way: the reverse pair's Get.
    const TOnDemandConverter* reverse = manager.DetectOnDemandConverter(lookup.dest, lookup.source);
    // One-way pairs such as dtBlob to dtODBCBit have no reverse to compare with. For dtODBCNumeric
    // to itself the reverse is the same pair, so Get and Put must be equal.
    if (reverse) {
      EXPECT_EQ(pair->FPutDataConverter, reverse->FGetDataConverter) << lookup.get;
    }
  }
}

}  // namespace
}  // namespace tarnell::test
