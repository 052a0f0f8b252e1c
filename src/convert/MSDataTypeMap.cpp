/*
 * Turns constant tables into SQL Server's share of the conversion set-up. On start-up the type
 * names go into the process's type registry, then a single manager is created, and its constructor
 * walks the fetch rules, the xml pairs and the lists of offset time stamp pairs to register
 * converters. The manager sits behind one global pointer that is null before the start and after
 * the stop, so the accessor works only in between. A separate static lookup, which needs no
 * manager, turns an OLE DB column description into one of the same type codes.
 */
#include "convert/MSDataTypeMap.h"

#include <iterator>

#include "convert/DataConverters.h"

namespace tarnell {

namespace {

// Constant-initialised; made and freed by the module.
TMSConverterManager* gMSConverterManager = nullptr;

// Length and Scale say whether a mapping rule may give such a range for the type.
// TDBTypeInfos::Check refuses the rule otherwise: a length range is accepted for Varchar and
// refused for Int.
struct TMSTypeName {
  uint16_t DBType;
  const char16_t* Name;
  bool Length;
  bool Scale;
};

// Decimal is the one row that takes a scale range, so a rule with a scale for Time or Datetime2 is
// refused just as it is for Int.
constexpr TMSTypeName kTypeNames[] = {
    {msBit, u"Bit", false, false},
    {msTinyint, u"Tinyint", false, false},
    {msSmallint, u"Smallint", false, false},
    {msInt, u"Int", false, false},
    {msBigint, u"Bigint", false, false},
    {msDecimal, u"Decimal", true, true},
    {msSmallmoney, u"Smallmoney", false, false},
    {msMoney, u"Money", false, false},
    {msFloat, u"Float", false, false},
    {msReal, u"Real", false, false},
    {msDatetime, u"Datetime", false, false},
    {msSmalldatetime, u"Smalldatetime", false, false},
    {msDate, u"Date", false, false},
    {msTime, u"Time", false, false},
    {msDatetime2, u"Datetime2", false, false},
    {msDatetimeoffset, u"Datetimeoffset", false, false},
    {msChar, u"Char", true, false},
    {msVarchar, u"Varchar", true, false},
    {msText, u"Text", false, false},
    {msNChar, u"NChar", true, false},
    {msNVarchar, u"NVarchar", true, false},
    {msNText, u"NText", false, false},
    {msBinary, u"Binary", true, false},
    {msVarbinary, u"Varbinary", true, false},
    {msImage, u"Image", false, false},
    {msTimestamp, u"Timestamp", false, false},
    {msUniqueIdentifier, u"UniqueIdentifier", false, false},
    {msSqlVariant, u"SqlVariant", false, false},
    {msXml, u"Xml", false, false},
};

// Fetch converters: a requested type and the type the column is kept as.
struct TFetchRule {
  uint16_t DBType;
  uint16_t Requested;
  uint16_t KeptAs;
  // Set on the rows that ask for an integer type from an msDecimal column; the constructor turns
  // it into a scale of 0.
  bool ScaleZeroOnly = false;
};

// Requested and KeptAs can differ: msDecimal asked for as dtBCD is kept as dtFloat, msText asked
// for as dtWStr is kept as dtMemo, and the fixed-width text requests share the plain text types.
constexpr TFetchRule kFetchRules[] = {
    {msDecimal, dtFloat, dtFloat},
    {msDecimal, dtBCD, dtFloat},
    {msDecimal, dtFMTBCD, dtFMTBCD},
    {msDecimal, dtInt16, dtFMTBCD, true},
    {msDecimal, dtUInt16, dtFMTBCD, true},
    {msDecimal, dtInt32, dtFMTBCD, true},
    {msDecimal, dtUInt32, dtFMTBCD, true},
    {msDecimal, dtInt64, dtFMTBCD, true},
    {msDecimal, dtUInt64, dtFMTBCD, true},
    {msDecimal, dtAStr, dtFMTBCD},
    {msDecimal, dtWStr, dtFMTBCD},
    {msTinyint, dtInt16, dtUInt8},
    {msTinyint, dtUInt16, dtUInt8},
    {msTinyint, dtInt32, dtUInt8},
    {msTinyint, dtUInt32, dtUInt8},
    {msTinyint, dtInt64, dtUInt8},
    {msTinyint, dtUInt64, dtUInt8},
    {msTinyint, dtAStr, dtUInt8},
    {msTinyint, dtWStr, dtUInt8},
    {msDatetime2, dtSQLTimeStamp, dtSQLTimeStamp},
    {msDatetime2, dtAStr, dtSQLTimeStamp},
    {msDatetime2, dtWStr, dtSQLTimeStamp},
    {msChar, dtAStr, dtAStr},
    {msChar, dtFixedAStr, dtAStr},
    {msChar, dtWStr, dtWStr},
    {msChar, dtFixedWStr, dtWStr},
    {msVarchar, dtAStr, dtAStr},
    {msVarchar, dtWStr, dtWStr},
    {msNChar, dtAStr, dtAStr},
    {msNChar, dtFixedAStr, dtAStr},
    {msNChar, dtWStr, dtWStr},
    {msNChar, dtFixedWStr, dtWStr},
    {msNVarchar, dtAStr, dtAStr},
    {msNVarchar, dtWStr, dtWStr},
    {msText, dtMemo, dtMemo},
    {msText, dtWideMemo, dtWideMemo},
    {msText, dtAStr, dtMemo},
    {msText, dtWStr, dtMemo},
    {msNText, dtMemo, dtMemo},
    {msNText, dtWideMemo, dtWideMemo},
    {msNText, dtAStr, dtWideMemo},
    {msNText, dtWStr, dtWideMemo},
    {msXml, dtMemo, dtMemo},
    {msXml, dtWideMemo, dtWideMemo},
    {msXml, dtAStr, dtWideMemo},
    {msXml, dtWStr, dtWideMemo},
};
// Change the count together with the table; a row added or dropped by accident then stops the
// build.
static_assert(std::size(kFetchRules) == 46);

// The xml value is a Unicode blob: text goes through the UTF-16 text-blob
// converters, blob handles are shared.
struct TXmlPair {
  uint16_t Source;
  uint16_t Dest;
  // Get names the converter from Source to Dest and Put the one back: the dtAStr to dtXml row
  // reads with AStrToWideMemo and writes with WideMemoToAStr.
  const char* Get;
  const char* Put;
};

// Each row that leads to dtXml has a mirror row that starts from it, with Get and Put swapped. A
// new type needs both rows, or it converts in one direction of the pair only.
constexpr TXmlPair kXmlPairs[] = {
    {dtAStr, dtXml, "AStrToWideMemo", "WideMemoToAStr"},
    {dtWStr, dtXml, "WStrToWideMemo", "WideMemoToWStr"},
    {dtExtAStr, dtXml, "ExtAStrToWideMemo", "WideMemoToExtAStr"},
    {dtExtWStr, dtXml, "ExtWStrToWideMemo", "WideMemoToExtWStr"},
    {dtBytes, dtXml, "BytesToBlob", "BlobToBytes"},
    {dtMemo, dtXml, "CopyPtr", "CopyPtr"},
    {dtWideMemo, dtXml, "CopyPtr", "CopyPtr"},
    {dtBlob, dtXml, "CopyPtr", "CopyPtr"},
    {dtXml, dtAStr, "WideMemoToAStr", "AStrToWideMemo"},
    {dtXml, dtWStr, "WideMemoToWStr", "WStrToWideMemo"},
    {dtXml, dtExtAStr, "WideMemoToExtAStr", "ExtAStrToWideMemo"},
    {dtXml, dtExtWStr, "WideMemoToExtWStr", "ExtWStrToWideMemo"},
    {dtXml, dtBytes, "BlobToBytes", "BytesToBlob"},
    {dtXml, dtMemo, "CopyPtr", "CopyPtr"},
    {dtXml, dtWideMemo, "CopyPtr", "CopyPtr"},
    {dtXml, dtBlob, "CopyPtr", "CopyPtr"},
};

// OLE DB type codes and column flags that GetDBType reads.
enum : uint16_t {
  DBTYPE_I2 = 2, DBTYPE_I4 = 3, DBTYPE_R4 = 4, DBTYPE_R8 = 5, DBTYPE_CY = 6, DBTYPE_DATE = 7,
  DBTYPE_BOOL = 11, DBTYPE_VARIANT = 12, DBTYPE_UI1 = 17, DBTYPE_UI2 = 18, DBTYPE_UI4 = 19,
  DBTYPE_I8 = 20, DBTYPE_UI8 = 21, DBTYPE_GUID = 72, DBTYPE_BYTES = 128, DBTYPE_STR = 129,
  DBTYPE_WSTR = 130, DBTYPE_NUMERIC = 131, DBTYPE_DBDATE = 133, DBTYPE_DBTIMESTAMP = 135,
  DBTYPE_XML = 141, DBTYPE_DBTIME2 = 145, DBTYPE_DBTIMESTAMPOFFSET = 146,
};
constexpr uint32_t DBCOLUMNFLAGS_ISFIXEDLENGTH = 0x10;
constexpr uint32_t DBCOLUMNFLAGS_ISLONG = 0x80;
constexpr uint32_t DBCOLUMNFLAGS_ISROWVER = 0x200;

// The registry must exist before this runs, because DBTypeInfos asserts that it does.
void StartMSDataTypeMap() {
  TDBTypeInfos& infos = DBTypeInfos();
  for (const TMSTypeName& type : kTypeNames) infos.Add(type.DBType, type.Name, type.Length, type.Scale);
  gMSConverterManager = new TMSConverterManager;
}

// The pointer is cleared so that a late call to MSConverterManager fails its assertion instead of
// handing out a deleted object.
void StopMSDataTypeMap() {
  delete gMSConverterManager;
  gMSConverterManager = nullptr;
}

}  // namespace

TMSConverterManager::TMSConverterManager() {
  for (const TFetchRule& rule : kFetchRules) {
    // The same scale is passed twice: msDecimal to dtInt32 passes 0 and 0, msDecimal to dtFloat
    // passes -1 and -1.
    const int32_t scale = rule.ScaleZeroOnly ? 0 : -1;
    AddFetchConverter(rule.DBType, -1, -1, scale, scale, rule.Requested, rule.KeptAs, nullptr, nullptr);
  }
  for (const TXmlPair& pair : kXmlPairs) AddNamedConverterPair(pair.Source, pair.Dest, pair.Get, pair.Put);
  // datetimeoffset columns are kept with their offset; text is read into
  // one with the offset it names, a time stamp as the time at +00:00.
#define KD_ADD_OFFSET_PAIR(S, D) \
  AddOnDemandConverter(dt##S, dt##D, TDataConverters::S##To##D, TDataConverters::NoTimeStampOffsetPut);
// The way back is built from the swapped names, so both S##To##D and D##To##S must exist in
// TDataConverters. The one-way macro above needs only the first and puts NoTimeStampOffsetPut in
// the other place.
#define KD_ADD_OFFSET_TWO_WAY_PAIR(S, D) \
  AddOnDemandConverter(dt##S, dt##D, TDataConverters::S##To##D, TDataConverters::D##To##S);
  KD_TIMESTAMP_OFFSET_BYTES_CONVERTERS(KD_ADD_OFFSET_PAIR)
  KD_TIMESTAMP_OFFSET_TEXT_CONVERTERS(KD_ADD_OFFSET_TWO_WAY_PAIR)
  KD_ADD_OFFSET_TWO_WAY_PAIR(SQLTimeStampOffset, SQLTimeStamp)
#undef KD_ADD_OFFSET_TWO_WAY_PAIR
#undef KD_ADD_OFFSET_PAIR
}

WideString TMSConverterManager::DefaultDateFormat() const { return u"yyyy-mm-dd"; }
WideString TMSConverterManager::DefaultTimeFormat() const { return u"hh:mm:ss.zzz"; }
WideString TMSConverterManager::DefaultDateTimeFormat() const { return u"yyyy-mm-dd hh:mm:ss.zzz"; }
// Must agree with the hundreds of the ms codes: TDBTypeInfo::DBProvider works out 317 / 100 * 100
// = 300 for msChar, and a lookup by name compares that with the provider.
int32_t TMSConverterManager::GetDBProvider() const { return 300; }

// The long flag is tested before the fixed-length flag, so a DBTYPE_STR column with both set is
// msText and not msChar. Unsigned integer codes share the signed type of their width.
uint16_t TMSConverterManager::GetDBType(uint16_t sqlType, uint32_t flags, int64_t length) {
  const bool isLong = (flags & DBCOLUMNFLAGS_ISLONG) != 0;
  const bool isFixed = (flags & DBCOLUMNFLAGS_ISFIXEDLENGTH) != 0;
  switch (sqlType) {
    case DBTYPE_I2: case DBTYPE_UI2: return msSmallint;
    case DBTYPE_I4: case DBTYPE_UI4: return msInt;
    case DBTYPE_R4: return msReal;
    case DBTYPE_R8: return msFloat;
    // The length alone tells the two apart: 10 gives msSmallmoney, 11 gives msMoney.
    case DBTYPE_CY: return length > 10 ? msMoney : msSmallmoney;
    case DBTYPE_DATE:
    // Both limits are inclusive: 16 gives msSmalldatetime, 17 to 23 give msDatetime and 24 gives
    // msDatetime2.
    case DBTYPE_DBTIMESTAMP: return length <= 16 ? msSmalldatetime : length <= 23 ? msDatetime : msDatetime2;
    case DBTYPE_BOOL: return msBit;
    case DBTYPE_VARIANT: return msSqlVariant;
    case DBTYPE_UI1: return msTinyint;
    case DBTYPE_I8: case DBTYPE_UI8: return msBigint;
    case DBTYPE_GUID: return msUniqueIdentifier;
    case DBTYPE_BYTES:
      // Tested before the long and fixed-length flags, which would otherwise make a row version
      // column msBinary or msVarbinary.
      if (flags & DBCOLUMNFLAGS_ISROWVER) return msTimestamp;
      return isLong ? msImage : isFixed ? msBinary : msVarbinary;
    case DBTYPE_STR: return isLong ? msText : isFixed ? msChar : msVarchar;
    case DBTYPE_WSTR: return isLong ? msNText : isFixed ? msNChar : msNVarchar;
    case DBTYPE_NUMERIC: return msDecimal;
    case DBTYPE_DBDATE: return msDate;
    case DBTYPE_XML: return msXml;
    case DBTYPE_DBTIME2: return msTime;
    case DBTYPE_DBTIMESTAMPOFFSET: return msDatetimeoffset;
    // Since 0 is also the code that TDBTypeInfos::Check takes for no type given, it cannot clash
    // with a real one.
    default: return 0;
  }
}

// Lets AddRule fill in the default formats of date and time rules; the inherited version fails an
// assertion.
TConverterManager& TMSMapRules::GetConverterManager() const { return MSConverterManager(); }

TMSConverterManager& MSConverterManager() {
  KD_ASSERT(gMSConverterManager != nullptr, "Conversion module not started");
  return *gMSConverterManager;
}

const TModuleInfo kMSDataTypeMapModule = {"SQL Server data types", StartMSDataTypeMap, StopMSDataTypeMap};

}  // namespace tarnell
