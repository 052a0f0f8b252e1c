// The OLE DB family's value mappings: internal data types, parameter
// directions and isolation levels to their OLE DB codes, the provider
// classes, and the type-name table parameter bindings point into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/KdParamDirection.h"
#include "core/KdTransaction.h"
#include "platform/OleDb.h"

namespace tarnell {

enum class TMSProvider : uint8_t;

// A bound value's area in a parameter or fetch buffer: its status, then its 8-byte length
// at kAreaLength, then the value at kAreaValue; areas start 8-aligned.
inline constexpr size_t kAreaLength = 8, kAreaValue = 16;
constexpr size_t AlignUp(size_t value) { return (value + 7) & ~size_t(7); }

// OLE DB type codes (DBTYPE).
enum : com::DBTYPE {
  DBTYPE_EMPTY = 0,
  DBTYPE_NULL = 1,
  DBTYPE_I2 = 2,
  DBTYPE_I4 = 3,
  DBTYPE_R4 = 4,
  DBTYPE_R8 = 5,
  DBTYPE_CY = 6,
  DBTYPE_DATE = 7,
  DBTYPE_BSTR = 8,
  DBTYPE_BOOL = 11,
  DBTYPE_VARIANT = 12,
  DBTYPE_IUNKNOWN = 13,
  DBTYPE_I1 = 16,
  DBTYPE_UI1 = 17,
  DBTYPE_UI2 = 18,
  DBTYPE_UI4 = 19,
  DBTYPE_I8 = 20,
  DBTYPE_UI8 = 21,
  DBTYPE_GUID = 72,
  DBTYPE_BYTES = 128,
  DBTYPE_STR = 129,
  DBTYPE_WSTR = 130,
  DBTYPE_NUMERIC = 131,
  DBTYPE_UDT = 132,
  DBTYPE_DBDATE = 133,
  DBTYPE_DBTIME = 134,
  DBTYPE_DBTIMESTAMP = 135,
  DBTYPE_XML = 141,
  DBTYPE_TABLE = 143,
  DBTYPE_DBTIME2 = 145,
  DBTYPE_DBTIMESTAMPOFFSET = 146,
};

// The published class identifiers of the SQL Server providers.
inline constexpr com::CLSID CLSID_SQLOLEDB = com::MakeGuid("{0C7FF16C-38E3-11D0-97AB-00C04FC2AD98}");
inline constexpr com::CLSID CLSID_SQLNCLI = com::MakeGuid("{85ECAFCC-BDD9-4B03-97A8-FA65CBE3859B}");
inline constexpr com::CLSID CLSID_SQLNCLI10 = com::MakeGuid("{8F4A6B68-4F36-4E3C-BE81-BC7CA4E9C45C}");
inline constexpr com::CLSID CLSID_SQLNCLI11 = com::MakeGuid("{397C2819-8272-4532-AD3A-FB5E43BEAA39}");
inline constexpr com::CLSID CLSID_SQLSERVERCE_3_0 = com::MakeGuid("{32CE2952-2585-49A6-AEFF-1732076C2945}");
inline constexpr com::CLSID CLSID_SQLSERVERCE_3_5 = com::MakeGuid("{F49C559D-E9E5-467C-8C18-3326AAE4EBCC}");
inline constexpr com::CLSID CLSID_SQLSERVERCE_4_0 = com::MakeGuid("{2006C53A-C915-41EA-BAA9-9EAB3A1FBF97}");

// The OLE DB type a value of an internal type travels as; an unknown type
// fails an internal assertion.
com::DBTYPE InternalTypeToOLEDBType(uint16_t dataType, uint16_t subType, TMSProvider provider);
// DBPARAMIO: 3 input and output, 2 output (and result), 1 input otherwise.
com::DBPARAMIO ParamDirectionToOLEDB(TParamDirection direction);
// "Unsupported transaction isolation level" for a level OLE DB has no value of.
com::ISOLEVEL IsolationLevelToOLEDB(TKdIsolationLevel level);
// One of the three SQL Server Native Client providers.
bool IsNativeClientProvider(const com::CLSID& clsid);
com::VARIANT BooleanToOleVariant(bool value);

// Index of a name in the type-name table.
enum class TOLEDBTypeName : uint8_t {
  tnSmallInt, tnInt, tnReal, tnFloat, tnMoney, tnDateTime, tnNVarChar, tnNVarCharMax, tnVarChar, tnVarCharMax,
  tnBit, tnTinyInt, tnBigInt, tnSqlVariant, tnImage, tnBinary, tnVarBinary, tnUniqueIdentifier, tnXml, tnTable,
};
// The zero-ended UTF-16 type name, living as long as the process.
const char16_t* OLEDBTypeName(TOLEDBTypeName name);

}  // namespace tarnell
