/*
 * Translates between TDS wire type codes and the library's internal data type codes, and gives the
 * user type that belongs to an internal type. Short row lists are expanded at compile time into
 * arrays indexed by the code, so each lookup at run time is a single array read. The
 * internal-to-wire direction has one array per protocol level, each built from the level below
 * plus its changes. Codes without a row read as 0 in all of the arrays.
 */
#include "sqlserver/TdsDataTypeMap.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "core/DataTypeCodes.h"
#include "sqlserver/TdsTypes.h"

namespace tarnell {

namespace {

using namespace TdsType;

// The internal codes run up to the ODBC layer's bit (dtODBCBit).
constexpr size_t DataTypeCount = dtODBCBit + 1;

// Several wire types share one internal type, so this is not the inverse of the other direction:
// dtInt32 is sent as INTNTYPE, but INTNTYPE reads back as dtInt64. The width of a nullable integer
// must therefore come from elsewhere.
constexpr std::pair<uint8_t, uint16_t> TdsToData[] = {
    {NULLTYPE, dtUnknown},
    {IMAGETYPE, dtBlob},
    {TEXTTYPE, dtMemo},
    {GUIDTYPE, dtODBCGuid},
    {VARBINARYTYPE, dtVarBytes},
    {INTNTYPE, dtInt64},
    {VARCHARTYPE, dtAStr},
    {DATENTYPE, dtSQLTimeStamp},
    {TIMENTYPE, dtSQLTimeStamp},
    {DATETIME2NTYPE, dtSQLTimeStamp},
    {DATETIMEOFFSETNTYPE, dtSQLTimeStampOffset},
    {BINARYTYPE, dtBytes},
    {CHARTYPE, dtAStr},
    {INT1TYPE, dtUInt8},
    {BITTYPE, dtODBCBit},
    {INT2TYPE, dtInt16},
    {INT4TYPE, dtInt32},
    {DATETIM4TYPE, dtSQLTimeStamp},
    {DATETIMETYPE, dtSQLTimeStamp},
    {DATETIMNTYPE, dtSQLTimeStamp},
    {FLT4TYPE, dtSingle},
    {MONEYTYPE, dtCurrency},
    {MONEYNTYPE, dtCurrency},
    {MONEY4TYPE, dtCurrency},
    {FLT8TYPE, dtFloat},
    {FLTNTYPE, dtFloat},
    {SSVARIANTTYPE, dtVariant},
    {NTEXTTYPE, dtWideMemo},
    {BITNTYPE, dtBool},
    {DECIMALNTYPE, dtODBCDecimal},
    {NUMERICNTYPE, dtODBCNumeric},
    {INT8TYPE, dtInt64},
    {BIGVARBINTYPE, dtVarBytes},
    {BIGVARCHRTYPE, dtAStr},
    {BIGCHARTYPE, dtAStr},
    {BIGBINARYTYPE, dtBytes},
    {NVARCHARTYPE, dtWStr},
    {NCHARTYPE, dtWStr},
    {UDTTYPE, dtBlob},
    {XMLTYPE, dtXml},
    {TABLETYPE, dtTable},
};

// One wire type and the internal types sent as it. The list only refers to its elements, which
// live as long as the constant row that holds it.
struct DataToTds {
  std::initializer_list<uint16_t> dataTypes;
  uint8_t tdsType;
};

// Below TDS 7.2.
constexpr DataToTds Tds70Rows[] = {
    {{dtUnknown}, NULLTYPE},
    {{dtAStr, dtExtAStr}, BIGVARCHRTYPE},
    {{dtWStr, dtExtWStr, dtVariant, dtXml}, NVARCHARTYPE},
    {{dtInt8, dtInt16, dtInt32, dtInt64, dtUInt8, dtUInt16, dtUInt32, dtUInt64}, INTNTYPE},
    {{dtSingle, dtFloat, dtExtended, dtBCD}, FLTNTYPE},
    {{dtCurrency}, MONEYNTYPE},
    {{dtFMTBCD, dtODBCNumeric}, NUMERICNTYPE},
    {{dtDate, dtTime, dtDateTime, dtSQLTimeStamp}, DATETIMNTYPE},
    {{dtBool, dtODBCBit}, BITNTYPE},
    {{dtBytes, dtVarBytes, dtExtVarBytes, dtArray}, BIGVARBINTYPE},
    {{dtBlob}, IMAGETYPE},
    {{dtMemo}, TEXTTYPE},
    {{dtWideMemo}, NTEXTTYPE},
    {{dtTable}, TABLETYPE},
    {{dtGuid, dtODBCGuid}, GUIDTYPE},
    {{dtODBCDate, dtODBCTime}, DATETIMETYPE},
    {{dtODBCDecimal}, DECIMALNTYPE},
};

// What TDS 7.2 changes, and what TDS 7.3 changes on top of that.
constexpr DataToTds Tds72Changes[] = {
    {{dtBlob}, BIGVARBINTYPE},    {{dtMemo}, BIGVARCHRTYPE},          {{dtWideMemo}, NVARCHARTYPE},
    {{dtVariant}, SSVARIANTTYPE}, {{dtSQLTimeStamp}, DATETIME2NTYPE}, {{dtSQLTimeStampOffset}, DATETIMEOFFSETNTYPE},
};
// These replace the DATETIMNTYPE that both types inherit from the lowest level.
constexpr DataToTds Tds73Changes[] = {{{dtDate}, DATENTYPE}, {{dtTime}, TIMENTYPE}};

using DataToTdsTable = std::array<uint8_t, DataTypeCount>;

// Overwrites the entries named in the rows and keeps the others, so the rows applied last win. A
// data type beyond the table's end would stop the build, since the tables are constant
// expressions.
template <size_t N>
constexpr void Apply(DataToTdsTable& table, const DataToTds (&rows)[N]) {
  for (const DataToTds& row : rows)
    for (uint16_t dataType : row.dataTypes) table[dataType] = row.tdsType;
}

constexpr DataToTdsTable BuildTds70() {
  DataToTdsTable table{};
  Apply(table, Tds70Rows);
  return table;
}

constexpr DataToTdsTable BuildTds72() {
  DataToTdsTable table = BuildTds70();
  Apply(table, Tds72Changes);
  return table;
}

// For dtSQLTimeStamp the chain gives DATETIMNTYPE first, then DATETIME2NTYPE from the 7.2 changes,
// which stays because the 7.3 rows don't name it.
constexpr DataToTdsTable BuildTds73() {
  DataToTdsTable table = BuildTds72();
  Apply(table, Tds73Changes);
  return table;
}

constexpr std::array<uint16_t, 256> BuildTdsToData() {
  std::array<uint16_t, 256> table{};
  for (const auto& [tdsType, dataType] : TdsToData) table[tdsType] = dataType;
  return table;
}

struct UserTypeRow {
  std::initializer_list<uint16_t> dataTypes;
  TTdsUserType userType;
};

constexpr UserTypeRow UserTypeRows[] = {
    {{dtInt8, dtUInt8}, utTinyInt},
    {{dtInt16}, utSmallInt},
    {{dtInt32}, utInt},
    {{dtInt64}, utBigInt},
    {{dtUInt16}, utUInt16},
    {{dtUInt32}, utUInt32},
    {{dtUInt64}, utUInt64},
    {{dtSingle}, utReal},
    {{dtFloat, dtExtended}, utFloat},
    {{dtCurrency}, utMoney},
    {{dtBCD, dtFMTBCD, dtODBCNumeric, dtODBCDecimal}, utDecimal},
    {{dtDate}, utDate},
    {{dtTime}, utTime},
    {{dtDateTime}, utDateTime},
    {{dtBool}, utBit},
};

// Types without a row, such as dtAStr or dtBlob, keep the 0 from the value initialization.
constexpr std::array<uint32_t, DataTypeCount> BuildUserTypes() {
  std::array<uint32_t, DataTypeCount> table{};
  for (const UserTypeRow& row : UserTypeRows)
    for (uint16_t dataType : row.dataTypes) table[dataType] = row.userType;
  return table;
}

constexpr std::array<uint16_t, 256> TdsToDataTable = BuildTdsToData();
constexpr DataToTdsTable Tds70Table = BuildTds70();
constexpr DataToTdsTable Tds72Table = BuildTds72();
constexpr DataToTdsTable Tds73Table = BuildTds73();
constexpr std::array<uint32_t, DataTypeCount> UserTypes = BuildUserTypes();

}  // namespace

// Needs no range check: an 8-bit code can't pass the end of 256 entries.
uint16_t TdsTypeToDataType(uint8_t tdsType) { return TdsToDataTable[tdsType]; }

// The version checks run upwards, so a version between two levels uses the lower one. A result of
// 0 means no mapping: the code is out of range or has no row at that level, as
// dtSQLTimeStampOffset below TDS 7.2.
uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion) {
  if (dataType >= DataTypeCount) return 0;
  if (tdsVersion < TdsVersions::TDS72) return Tds70Table[dataType];
  if (tdsVersion < TdsVersions::TDS73A) return Tds72Table[dataType];
  return Tds73Table[dataType];
}

// An out-of-range code gives the same 0 as a type without a row, so callers can't tell the two
// apart.
uint32_t DataTypeToUserType(uint16_t dataType) { return dataType < DataTypeCount ? UserTypes[dataType] : 0; }

}  // namespace tarnell
