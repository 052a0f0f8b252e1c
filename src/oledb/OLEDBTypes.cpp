/*
 * Translates the library's own codes for data types, parameter directions and isolation levels
 * into the values OLE DB expects, and hands out type names from a constant table. The functions
 * keep no state. The type mapping depends on the provider, as the compact one takes a different
 * code for several types; a code without a mapping ends in an assertion for types and an exception
 * for isolation levels.
 */
#include "oledb/OLEDBTypes.h"

#include <cstdio>

#include "core/DataTypeCodes.h"
#include "core/KdExceptions.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

// The names, each ending with a zero, as one constant block: there is
// nothing to build at start-up or free at shutdown.
constexpr const char16_t* kTypeNames[] = {
    u"smallint", u"int",      u"real",    u"float",       u"money",  u"datetime", u"nvarchar",
    u"nvarchar(max)", u"varchar", u"varchar(max)", u"bit", u"tinyint", u"bigint", u"sql_variant",
    u"image",    u"binary",   u"varbinary", u"uniqueidentifier", u"xml", u"table",
};

}  // namespace

DBTYPE InternalTypeToOLEDBType(uint16_t dataType, uint16_t subType, TMSProvider provider) {
  const bool compact = provider == TMSProvider::prCompact;
  switch (dataType) {
    case dtUnknown:
    case dtVariant: return DBTYPE_VARIANT;
    case dtAStr:
    case dtExtAStr: return DBTYPE_STR;
    case dtWStr:
    case dtExtWStr: return DBTYPE_WSTR;
    case dtInt8: return compact ? DBTYPE_UI1 : DBTYPE_I1;
    case dtInt16: return DBTYPE_I2;
    case dtInt32: return DBTYPE_I4;
    case dtInt64: return DBTYPE_I8;
    case dtUInt8: return DBTYPE_UI1;
    // Outside the compact provider unsigned values travel in the next wider signed type, as 65535
    // does not fit a signed 16-bit integer; likewise 4294967295 needs DBTYPE_I8 in the next case.
    case dtUInt16: return compact ? DBTYPE_UI2 : DBTYPE_I4;
    case dtUInt32: return compact ? DBTYPE_UI4 : DBTYPE_I8;
    case dtUInt64: return DBTYPE_UI8;
    case dtSingle: return DBTYPE_R4;
    case dtFloat: return compact && subType == 202 ? DBTYPE_NUMERIC : DBTYPE_R8;
    case dtExtended:
    case dtFMTBCD: return DBTYPE_NUMERIC;
    case dtCurrency: return compact ? DBTYPE_CY : DBTYPE_R8;
    // DBTYPE_CY serves dtCurrency on the compact provider but dtBCD on the others. It is a 64-bit
    // integer scaled by 10000, so it holds four decimal places.
    case dtBCD: return compact ? DBTYPE_NUMERIC : DBTYPE_CY;
    case dtDate:
    case dtTime: return DBTYPE_DATE;
    case dtDateTime: return compact ? DBTYPE_DBTIMESTAMP : DBTYPE_DATE;
    case dtSQLTimeStamp: return DBTYPE_DBTIMESTAMP;
    case dtBool: return DBTYPE_BOOL;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: return DBTYPE_BYTES;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    // Large values are bound as an interface pointer instead of inline bytes, so their data can be
    // passed as a stream.
    case dtXml: return DBTYPE_IUNKNOWN;
    case dtTable: return DBTYPE_TABLE;
    case dtGuid: return DBTYPE_GUID;
    default: {
      char text[64];
      // The code appears in hexadecimal and decimal, so 200 reads "$C8 (200)". The longest text,
      // for 65535, fits well within the 64 characters.
      std::snprintf(text, sizeof text, "Invalid internal field type $%X (%d)", dataType, dataType);
      KD_ASSERT(false, text);
      return DBTYPE_EMPTY;
    }
  }
}

DBPARAMIO ParamDirectionToOLEDB(TParamDirection direction) {
  switch (direction) {
    // The value is a set of bits: input is 1 and output is 2, so both together make 3.
    case TParamDirection::pdInputOutput: return 3;
    case TParamDirection::pdOutput:
    case TParamDirection::pdResult: return 2;
    default: return 1;
  }
}

ISOLEVEL IsolationLevelToOLEDB(TKdIsolationLevel level) {
  switch (level) {
    case TKdIsolationLevel::ilReadCommitted: return ISOLATIONLEVEL_READCOMMITTED;
    case TKdIsolationLevel::ilReadUnCommitted: return ISOLATIONLEVEL_READUNCOMMITTED;
    case TKdIsolationLevel::ilRepeatableRead: return ISOLATIONLEVEL_REPEATABLEREAD;
    case TKdIsolationLevel::ilIsolated: return ISOLATIONLEVEL_SERIALIZABLE;
    case TKdIsolationLevel::ilSnapshot: return ISOLATIONLEVEL_SNAPSHOT;
    default: throw Exception("Unsupported transaction isolation level");
  }
}

bool IsNativeClientProvider(const CLSID& clsid) {
  // CLSID_SQLOLEDB and the compact providers' classes give false.
  return clsid == CLSID_SQLNCLI || clsid == CLSID_SQLNCLI10 || clsid == CLSID_SQLNCLI11;
}

VARIANT BooleanToOleVariant(bool value) { return VariantOfBool(value); }

// The enumerator is used directly as the index, so TOLEDBTypeName and kTypeNames must keep the
// same order and length: tnBit is 10 and kTypeNames[10] is "bit". A name added to one must be
// added at the same place in the other.
const char16_t* OLEDBTypeName(TOLEDBTypeName name) { return kTypeNames[static_cast<size_t>(name)]; }

}  // namespace tarnell
