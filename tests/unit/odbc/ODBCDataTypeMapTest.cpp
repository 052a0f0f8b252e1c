// The ODBC structures' converter pairs on a converter manager.
#include "convert/ConverterManager.h"
#include "convert/MSDataTypeMap.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

class ODBCDataTypeMapTest : public ODBCUnitTest {};

bool IsODBCCode(uint16_t type) { return type >= dtODBCDate && type <= dtIntervalMinuteToSecond; }

// The pairs of a manager that hold an ODBC structure code.
std::vector<const TOnDemandConverter*> ODBCPairs(const TConverterManager& manager) {
  std::vector<const TOnDemandConverter*> pairs;
  manager.OnDemandConverters().ForEach([&](const TOnDemandConverter& pair) {
    if (IsODBCCode(pair.FSourceDataType) || IsODBCCode(pair.FDestDataType)) pairs.push_back(&pair);
  });
  return pairs;
}

std::string RuleName(uint16_t source, uint16_t dest) {
  return ODBCConverterTypeName(source) + "To" + ODBCConverterTypeName(dest);
}

TEST_F(ODBCDataTypeMapTest, EveryPairFollowsTheNamingRule) {
  TConverterManager manager;
  const int32_t before = manager.OnDemandConverters().Count();
  ASSERT_TRUE(ODBCPairs(manager).empty());
  TSQLODBCConverterManager::AddSQLODBCConvertersTo(manager);
  const auto pairs = ODBCPairs(manager);
  EXPECT_EQ(int32_t(pairs.size()), manager.OnDemandConverters().Count() - before);
  EXPECT_EQ(pairs.size(), 103u);
  for (const TOnDemandConverter* pair : pairs) {
    const uint16_t s = pair->FSourceDataType, d = pair->FDestDataType;
    EXPECT_EQ(pair->FGetDataConverter, FindODBCDataConverter(RuleName(s, d))) << s << " " << d;
    EXPECT_EQ(pair->FPutDataConverter, FindODBCDataConverter(RuleName(d, s))) << s << " " << d;
    const bool decimal = s == dtBCD || s == dtFMTBCD || d == dtBCD || d == dtFMTBCD;
    const bool sized = decimal && s != dtODBCBit && d != dtODBCBit;
    EXPECT_EQ(pair->FCalcLength, sized ? &TSizeConverters::Size0 : nullptr) << s << " " << d;
    EXPECT_EQ(pair->FCalcScale, pair->FCalcLength) << s << " " << d;
  }
}

TEST_F(ODBCDataTypeMapTest, StartUpRegistersOnTheSQLServerManager) {
  const TConverterManager& manager = MSConverterManager();
  const struct {
    uint16_t source, dest;
    const char* get;  // nullptr: no pair
  } lookups[] = {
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
    ASSERT_NE(pair, nullptr) << lookup.get;
    EXPECT_EQ(pair->FGetDataConverter, FindODBCDataConverter(lookup.get)) << lookup.get;
  }
}

}  // namespace
}  // namespace tarnell::test
