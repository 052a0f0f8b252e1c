#include "odbc/ODBCDataTypeMap.h"

#include <initializer_list>

#include "convert/ConverterManager.h"
#include "convert/DataConverterCatalog.h"
#include "core/DataTypeCodes.h"
#include "odbc/ODBCDataConverters.h"

namespace tarnell {

namespace {

#define KD_ODBC_CATALOG_ENTRY(S, D) {#S "To" #D, &TSQLODBCDataConverters::S##To##D},
constexpr TNamedConverter kODBCConverters[] = {
    KD_ODBC_DATETIME_CONVERTERS(KD_ODBC_CATALOG_ENTRY)
    KD_ODBC_BIT_CONVERTERS(KD_ODBC_CATALOG_ENTRY)
    KD_ODBC_NUMERIC_CONVERTERS(KD_ODBC_CATALOG_ENTRY)
    KD_ODBC_INTERVAL_CONVERTERS(KD_ODBC_CATALOG_ENTRY)
};
#undef KD_ODBC_CATALOG_ENTRY

constexpr auto kSorted = SortConvertersByName(kODBCConverters);
static_assert(ConverterNamesAreUnique(kSorted), "an ODBC converter is listed twice");

using Codes = std::initializer_list<uint16_t>;

constexpr uint16_t kTextAndBytes[] = {dtAStr, dtWStr, dtExtAStr, dtExtWStr, dtBytes, dtVarBytes, dtExtVarBytes};
// The number types a bit converts with, in both directions.
constexpr uint16_t kBitNumbers[] = {dtBool,   dtInt8,  dtUInt8, dtInt16,    dtUInt16, dtInt32, dtUInt32, dtInt64,
                                    dtUInt64, dtSingle, dtFloat, dtCurrency, dtExtended, dtBCD, dtFMTBCD};


void AddPair(TConverterManager& manager, uint16_t source, uint16_t dest) {
  const std::string sourceName = ODBCConverterTypeName(source);
  const std::string destName = ODBCConverterTypeName(dest);
  const TConvertProcedure get = FindODBCDataConverter(sourceName + "To" + destName);
  const TConvertProcedure put = FindODBCDataConverter(destName + "To" + sourceName);
  KD_ASSERT(get && put, "No ODBC converters " + sourceName + "To" + destName);
  // A decimal read as a bit has no sizes of its own; every other pair with a decimal has.
  const bool sized = (IsBcdDataType(source) || IsBcdDataType(dest)) && !(IsBcdDataType(source) && dest == dtODBCBit);
  const TCalcSizeFunc calc = sized ? &TSizeConverters::Size0 : nullptr;
  manager.AddOnDemandConverter(source, dest, get, put, calc, calc);
}

// The structure `code` to each partner, then each partner to it.
template <class Partners>
void AddBothWays(TConverterManager& manager, uint16_t code, const Partners& partners) {
  for (uint16_t partner : partners) AddPair(manager, code, partner);
  for (uint16_t partner : partners) AddPair(manager, partner, code);
}

// The bit with numeric structures and intervals is added with them.
void AddBitPairs(TConverterManager& manager) {
  AddBothWays(manager, dtODBCBit, kBitNumbers);
  AddBothWays(manager, dtODBCBit, kTextAndBytes);
  AddBothWays(manager, dtODBCBit, Codes{dtVariant});
  // A blob is read as a bit, never written from one.
  AddPair(manager, dtBlob, dtODBCBit);
}

// The partners of the single-field intervals besides time and text: the
// numbers, the bit and the numeric structures.
constexpr uint16_t kIntervalNumbers[] = {dtInt8,   dtUInt8,    dtInt16,  dtUInt16,   dtInt32,  dtUInt32,
                                         dtInt64,  dtUInt64,   dtSingle, dtFloat,    dtExtended, dtBCD,
                                         dtFMTBCD, dtBool,     dtODBCBit, dtODBCNumeric, dtODBCDecimal};
constexpr uint16_t kIntervalTimes[] = {dtTime, dtDateTime};

void AddIntervalPairs(TConverterManager& manager) {
  for (uint16_t code = dtIntervalYear; code <= dtIntervalMinuteToSecond; ++code) {
    if (code <= dtIntervalSecond) AddBothWays(manager, code, kIntervalNumbers);
    AddBothWays(manager, code, kIntervalTimes);
    AddBothWays(manager, code, kTextAndBytes);
    for (uint16_t other = dtIntervalYear; other <= dtIntervalMinuteToSecond; ++other)
      if (other != code) AddPair(manager, code, other);
  }
}

// The internal types a numeric structure converts with, in both directions.
constexpr uint16_t kNumericPartners[] = {dtInt8,   dtUInt8,    dtInt16,    dtUInt16, dtInt32,  dtUInt32,
                                         dtInt64,  dtUInt64,   dtSingle,   dtFloat,  dtCurrency, dtExtended,
                                         dtBCD,    dtFMTBCD,   dtBool,     dtAStr,   dtWStr,   dtExtAStr,
                                         dtExtWStr, dtBytes,   dtVarBytes, dtExtVarBytes, dtODBCBit};
constexpr uint16_t kNumericCodes[] = {dtODBCNumeric, dtODBCDecimal};

void AddNumericPairs(TConverterManager& manager) {
  for (uint16_t code : kNumericCodes)
    for (uint16_t partner : kNumericPartners) AddPair(manager, code, partner);
  for (uint16_t code : kNumericCodes)
    for (uint16_t partner : kNumericPartners) AddPair(manager, partner, code);
  for (uint16_t source : kNumericCodes)
    for (uint16_t dest : kNumericCodes) AddPair(manager, source, dest);
}

void UseODBCGuidText(TConverterManager& manager, uint16_t textType, TConvertProcedure get) {
  TOnDemandConverter* pair = manager.DetectOnDemandConverter(dtGuid, textType);
  KD_ASSERT(pair != nullptr, "No GUID to text pair");
  pair->FGetDataConverter = get;
}

void AddDateTimeGuidPairs(TConverterManager& manager) {
  AddBothWays(manager, dtODBCDate, Codes{dtDate, dtDateTime, dtSQLTimeStamp});
  AddBothWays(manager, dtODBCDate, kTextAndBytes);
  AddBothWays(manager, dtODBCTime, Codes{dtTime, dtDateTime, dtSQLTimeStamp});
  AddBothWays(manager, dtODBCTime, kTextAndBytes);
  AddBothWays(manager, dtODBCGuid, Codes{dtGuid});
  AddBothWays(manager, dtODBCGuid, kTextAndBytes);
  // A GUID column read as text answers ODBC's form, not the cell's registry
  // form (the statement is the only user of these pairs).
#define KD_USE_ODBC_GUID_TEXT(D) UseODBCGuidText(manager, dt##D, &TSQLODBCDataConverters::GuidToODBC##D);
  KD_ODBC_GUID_TEXT_TYPES(KD_USE_ODBC_GUID_TEXT)
#undef KD_USE_ODBC_GUID_TEXT
}

}  // namespace

std::string ODBCConverterTypeName(uint16_t dataType) {
  switch (dataType) {
    case dtODBCDate: return "ODBCDate";
    case dtODBCTime: return "ODBCTime";
    case dtODBCNumeric: case dtODBCDecimal: return "Numeric";
    case dtODBCGuid: return "ODBCGuid";
    case dtODBCBit: return "Bit";
    case dtCurrency: return "Float";
    default:
      if (dataType >= dtIntervalYear && dataType <= dtIntervalMinuteToSecond) return "Interval";
      return std::string(DataTypeName(dataType));
  }
}

TConvertProcedure FindODBCDataConverter(std::string_view name) { return FindNamedConverter(kSorted, name); }

void TSQLODBCConverterManager::AddSQLODBCConvertersTo(TConverterManager& converterManager) {
  AddIntervalPairs(converterManager);
  AddNumericPairs(converterManager);
  AddBitPairs(converterManager);
  AddDateTimeGuidPairs(converterManager);
}

}  // namespace tarnell
