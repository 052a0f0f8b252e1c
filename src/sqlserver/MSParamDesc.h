// What SQL Server adds to the core's parameter descriptors: values of
// binary, text and large types normalised before they are stored
// (TMSParamDesc), the value of a table-valued parameter (TMSSQLTableObject),
// and the mapping of OLE DB schema types and parameter kinds.
#pragma once

#include <cstdint>

#include "core/KdSharedObject.h"
#include "core/ParamDesc.h"

namespace tarnell {

class TBlob;
class TData;
enum class TMSProvider : uint8_t;

class TMSParamDesc : public TParamDesc {
 public:
  // The table type of a table-valued parameter.
  const WideString& TableTypeName() const noexcept { return FTableTypeName; }
  void SetTableTypeName(WideStringView value) { FTableTypeName = WideString(value); }
  // The TDS user type a date-time parameter is sent with (a smalldatetime
  // the server described); 0: the one of its data type. Setting a data type,
  // even the same one, drops it.
  uint32_t UserType() const noexcept { return FUserType; }
  void SetUserType(uint32_t value) noexcept { FUserType = value; }
  void SetDataType(uint16_t value) override;
  // A time, a datetime and a smalldatetime go as themselves: as a datetime2
  // their value would not compare equal to the column's (a time on another
  // day, a datetime's 1/300 s against 100 ns units).
  void SetTypeOf(const TKdFieldDesc& field) override;

  // The large value held in the value, when it holds one.
  TBlob* GetAsBlobRef() const;
  // A large value held in the value answers its content as text (UTF-16 for
  // a Unicode blob, 8-bit otherwise).
  Variant GetValue() const override;
  // Integers into byte types become their bytes (most significant first),
  // text into byte types its ANSI bytes, other values into text and large
  // types their text (UTF-16 for the wide types and xml).
  void SetValue(const Variant& value) override;

 private:
  WideString FTableTypeName;
  uint32_t FUserType = 0;
};

// The value of a table-valued parameter: the rows of a record set (not owned).
class TMSSQLTableObject : public TSharedObject {
 public:
  const WideString& TableTypeName() const noexcept { return FTableTypeName; }
  void SetTableTypeName(WideStringView value) { FTableTypeName = WideString(value); }
  TData* RecordSet() const noexcept { return FRecordSet; }
  // True without a record set or while it is closed.
  bool GetIsNull() const;
  void SetData(TData* recordSet) noexcept { FRecordSet = recordSet; }

 private:
  WideString FTableTypeName;
  TData* FRecordSet = nullptr;
};

// The internal data type of an OLE DB type code as the catalog reports it;
// false for a code it does not know.
bool OLEDBTypeToInternalType(uint16_t typeCode, bool isLong, bool isFixedLength, TMSProvider provider,
                             uint16_t& dataType, bool wideMemos, bool isUnicode, int scale, int precision,
                             bool sensibleBCD, bool enableFMTBCD, bool enableBCD);

// The direction of an OLE DB parameter type as a catalog reports it: 1
// input, 2 input-output, 3 output, 4 result. The code comes from the server,
// so any other raises "Invalid value %d".
TParamDirection ParamTypeToDirection(int paramType);

}  // namespace tarnell
