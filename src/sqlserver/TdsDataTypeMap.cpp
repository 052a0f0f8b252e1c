#include "sqlserver/TdsDataTypeMap.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "sqlserver/TdsTypes.h"

namespace tarnell {

namespace {

using namespace TdsType;

// Internal type codes are those of the record buffers: 1 AStr, 3 WStr, 7-14 the
// integers, 15 Single, 16 Float, 18 Currency, 24 SQLTimeStamp, 26 Boolean,
// 27 Bytes, 28 VarBytes, 30 Blob, 31 Memo, 32 WideMemo, 33 Variant, 37 table,
// 40 XML, 153/154 ODBC numeric, 155 GUID, 156 ODBC bit.
constexpr size_t DataTypeCount = 157;

constexpr std::pair<uint8_t, uint16_t> TdsToData[] = {
    {NULLTYPE, 0},        {IMAGETYPE, 30},         {TEXTTYPE, 31},      {GUIDTYPE, 155},      {VARBINARYTYPE, 28},
    {INTNTYPE, 10},       {VARCHARTYPE, 1},        {DATENTYPE, 24},     {TIMENTYPE, 24},      {DATETIME2NTYPE, 24},
    {DATETIMEOFFSETNTYPE, 25}, {BINARYTYPE, 27},   {CHARTYPE, 1},       {INT1TYPE, 11},       {BITTYPE, 156},
    {INT2TYPE, 8},        {INT4TYPE, 9},           {DATETIM4TYPE, 24},  {DATETIMETYPE, 24},   {DATETIMNTYPE, 24},
    {FLT4TYPE, 15},       {MONEYTYPE, 18},         {MONEYNTYPE, 18},    {MONEY4TYPE, 18},     {FLT8TYPE, 16},
    {FLTNTYPE, 16},       {SSVARIANTTYPE, 33},     {NTEXTTYPE, 32},     {BITNTYPE, 26},       {DECIMALNTYPE, 154},
    {NUMERICNTYPE, 153},  {INT8TYPE, 10},          {BIGVARBINTYPE, 28}, {BIGVARCHRTYPE, 1},   {BIGCHARTYPE, 1},
    {BIGBINARYTYPE, 27},  {NVARCHARTYPE, 3},       {NCHARTYPE, 3},      {UDTTYPE, 30},        {XMLTYPE, 40},
    {TABLETYPE, 37},
};

struct DataToTds {
  std::initializer_list<uint16_t> dataTypes;
  uint8_t tdsType;
};

// Below TDS 7.2.
constexpr DataToTds Tds70Rows[] = {
    {{0}, NULLTYPE},
    {{1, 2}, BIGVARCHRTYPE},
    {{3, 4, 33, 40}, NVARCHARTYPE},
    {{7, 8, 9, 10, 11, 12, 13, 14}, INTNTYPE},
    {{15, 16, 17, 19}, FLTNTYPE},
    {{18}, MONEYNTYPE},
    {{20, 153}, NUMERICNTYPE},
    {{21, 22, 23, 24}, DATETIMNTYPE},
    {{26, 156}, BITNTYPE},
    {{27, 28, 29, 36}, BIGVARBINTYPE},
    {{30}, IMAGETYPE},
    {{31}, TEXTTYPE},
    {{32}, NTEXTTYPE},
    {{37}, TABLETYPE},
    {{38, 155}, GUIDTYPE},
    {{151, 152}, DATETIMETYPE},
    {{154}, DECIMALNTYPE},
};

// What TDS 7.2 changes, and what TDS 7.3 changes on top of that.
constexpr DataToTds Tds72Changes[] = {
    {{30}, BIGVARBINTYPE},  {{31}, BIGVARCHRTYPE},         {{32}, NVARCHARTYPE},
    {{33}, SSVARIANTTYPE},  {{24}, DATETIME2NTYPE},         {{25}, DATETIMEOFFSETNTYPE},
};
constexpr DataToTds Tds73Changes[] = {{{21}, DATENTYPE}, {{22}, TIMENTYPE}};

using DataToTdsTable = std::array<uint8_t, DataTypeCount>;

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
  uint32_t userType;
};

constexpr UserTypeRow UserTypeRows[] = {
    {{7, 11}, 5}, {{8}, 6},   {{9}, 7},   {{10}, 42},  {{12}, 44}, {{13}, 53}, {{14}, 46}, {{15}, 23},
    {{16, 17}, 8}, {{18}, 11}, {{19, 20, 153, 154}, 26}, {{21}, 37}, {{22}, 38}, {{23}, 12}, {{26}, 16},
};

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

uint16_t TdsTypeToDataType(uint8_t tdsType) { return TdsToDataTable[tdsType]; }

uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion) {
  if (dataType >= DataTypeCount) return 0;
  if (tdsVersion < TdsVersions::TDS72) return Tds70Table[dataType];
  if (tdsVersion < TdsVersions::TDS73A) return Tds72Table[dataType];
  return Tds73Table[dataType];
}

uint32_t DataTypeToUserType(uint16_t dataType) { return dataType < DataTypeCount ? UserTypes[dataType] : 0; }

}  // namespace tarnell
