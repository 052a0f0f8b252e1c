/*
 * Converts parameter values to the form SQL Server types need before the core descriptor stores
 * them, and translates OLE DB codes into the core's types and directions. SetValue chooses the
 * conversion from the data type and direction held at that moment, so both should be set before
 * the value. GetValue works the other way for a blob, reading its whole content into text.
 * SetTypeOf copies a field's type and then narrows date-times through SetDataType and SetUserType.
 * The two mapping functions at the end keep no state.
 */
#include "sqlserver/MSParamDesc.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/KdCodePage.h"
#include "core/KdRecordSet.h"
#include "core/RecordSource.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsTypes.h"

namespace tarnell {

namespace {

// The bytes of an integer of the variant's own width, most significant first;
// false for a value that is no integer.
bool IntegerBytes(const Variant& value, Bytes& bytes) {
  int width;
  // The width follows the variant's type and not the size of the number: a varInteger holding 1
  // becomes 00 00 00 01.
  switch (value.Type()) {
    case varShortInt: case varByte: width = 1; break;
    case varSmallint: case varWord: width = 2; break;
    case varInteger: case varLongWord: width = 4; break;
    case varInt64: case varUInt64: width = 8; break;
    default: return false;
  }
  // An unsigned 64-bit value is read separately because its upper half does not fit a signed one.
  // Negative values keep their two's complement bits, so a varSmallint of -2 gives FF FE.
  const uint64_t v = value.Type() == varUInt64 ? value.AsUInt64() : static_cast<uint64_t>(value.AsInt64());
  bytes.resize(static_cast<size_t>(width));
  // For a varSmallint of 258 (0x0102) the shifts are 8 and 0, which gives 01 02.
  for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return true;
}

bool IsByteArray(const Variant& value) { return value.Array() != nullptr && value.Array()->ElemType == varByte; }

}  // namespace

// ---- TMSParamDesc ----

TBlob* TMSParamDesc::GetAsBlobRef() const { return dynamic_cast<TBlob*>(FData.Object()); }

void TMSParamDesc::SetDataType(uint16_t value) {
  FUserType = 0;
  TParamDesc::SetDataType(value);
}

void TMSParamDesc::SetTypeOf(const TKdFieldDesc& field) {
  TParamDesc::SetTypeOf(field);
  // Only this type needs refining; a length that matches neither older type below leaves it as it
  // is.
  if (GetDataType() != dtSQLTimeStamp) return;
  // The older date-times are told apart by their precision (datetime2's is 27).
  if (field.SubDataType() == stTime) {
    SetDataType(dtTime);
  } else if (field.Length == Tds7TypeToDetails[TdsType::DATETIMETYPE].MaxPrecision) {
    SetDataType(dtDateTime);
  } else if (field.Length == Tds7TypeToDetails[TdsType::DATETIM4TYPE].MaxPrecision) {
    SetDataType(dtDateTime);
    // Has to come after SetDataType, which resets the user type to 0.
    SetUserType(utSmallDateTime);
  }
}

Variant TMSParamDesc::GetValue() const {
  TBlob* blob = GetAsBlobRef();
  if (GetNull() || blob == nullptr) return TParamDesc::GetValue();
  Bytes content(static_cast<size_t>(blob->Size()));
  // An empty blob is not read and answers an empty text, not a null.
  if (!content.empty()) blob->Read(0, static_cast<int64_t>(content.size()), content.data());
  if (!blob->IsUnicode()) return Variant::FromAnsi(AnsiString(content.begin(), content.end()));
  // Two bytes make one UTF-16 unit, and an odd last byte is dropped: 5 bytes give 2 units.
  WideString text(content.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), content.data(), text.size() * 2);
  return Variant(std::move(text));
}

void TMSParamDesc::SetValue(const Variant& value) {
  const VariantArray* rows = value.Array();
  // Arrays of variants, nulls and empty values carry nothing to convert as a single value, so they
  // are stored unchanged.
  if ((rows != nullptr && rows->ElemType == varVariant) || value.IsNullOrEmpty()) {
    TParamDesc::SetValue(value);
    return;
  }
  const uint16_t type = GetDataType();
  if (type == dtDate) {
    TParamDesc::SetValue(Variant(value.AsInteger()));
    return;
  }
  const bool bytesType = type == dtBytes || type == dtVarBytes;
  if (bytesType && !IsByteArray(value)) {
    Bytes bytes;
    // Integers are tried before text, so the number 65 in a varByte is stored as the byte 41 hex
    // and not as its digits.
    if (IntegerBytes(value, bytes)) {
      TParamDesc::SetValue(Variant::FromBytes(std::move(bytes)));
    } else if (value.IsString()) {
      // A varString is 8-bit already and keeps its bytes; other strings are converted from UTF-16
      // first.
      const AnsiString text = value.Type() == varString ? value.AsAnsiString() : WideToAnsi(value.AsString());
      TParamDesc::SetValue(Variant::FromBytes(Bytes(text.begin(), text.end())));
    } else {
      TParamDesc::SetValue(value);
    }
    return;
  }
  const bool largeType = type == dtBlob || type == dtMemo || type == dtWideMemo;
  const bool textOrBytes = type == dtAStr || type == dtWStr || bytesType || largeType || type == dtXml;
  // Large types are converted for every direction, the other text and byte types only for pure
  // input. Their values for other directions reach the last line as given.
  if (largeType || (textOrBytes && GetParamType() == TParamDirection::pdInput)) {
    // Byte arrays and objects, such as the blob that GetAsBlobRef looks for, are kept whole and
    // not turned into text.
    if (IsByteArray(value) || value.IsObject()) {
      TParamDesc::SetValue(value);
    } else if (type == dtWStr || type == dtWideMemo || type == dtXml) {
      TParamDesc::SetValue(Variant(value.Type() == varString ? AnsiToWide(value.AsAnsiString()) : value.AsString()));
    } else {
      TParamDesc::SetValue(
          Variant::FromAnsi(value.Type() == varString ? value.AsAnsiString() : WideToAnsi(value.AsString())));
    }
    return;
  }
  TParamDesc::SetValue(value);
}

// ---- TMSSQLTableObject ----

bool TMSSQLTableObject::GetIsNull() const { return FRecordSet == nullptr || !FRecordSet->Active(); }

// ---- type mapping ----

bool OLEDBTypeToInternalType(uint16_t typeCode, bool isLong, bool isFixedLength, TMSProvider provider,
                             uint16_t& dataType, bool wideMemos, bool isUnicode, int scale, int precision,
                             bool sensibleBCD, bool enableFMTBCD, bool enableBCD) {
  const bool compact = provider == TMSProvider::prCompact;
  switch (typeCode) {
    case 2: dataType = dtInt16; break;
    case 3: dataType = dtInt32; break;
    case 4: dataType = dtSingle; break;
    case 5: dataType = dtFloat; break;
    case 6: dataType = dtCurrency; break;
    case 7: case 135: case 146: dataType = dtDateTime; break;
    case 11: dataType = dtBool; break;
    case 12: dataType = dtVariant; break;
    case 17: dataType = dtUInt8; break;
    case 18: dataType = compact ? dtUInt16 : dtInt32; break;
    case 19: dataType = compact ? dtUInt32 : dtInt32; break;
    case 20: dataType = dtInt64; break;
    case 21: dataType = dtUInt64; break;
    case 72: dataType = dtGuid; break;
    // isLong outranks isFixedLength, which matters only for values that are not long.
    case 128: dataType = isLong ? dtBlob : isFixedLength ? dtBytes : dtVarBytes; break;
    case 129: dataType = isLong ? dtMemo : dtAStr; break;
    case 130:
      if (isLong)
        dataType = wideMemos && isUnicode ? dtWideMemo : dtMemo;
      else
        dataType = isUnicode ? dtWStr : dtAStr;
      break;
    case 131:
      // With sensibleBCD and enableBCD, precision 10 and scale 2 give dtBCD. Precision 18 is too
      // wide, so it gives dtFMTBCD if that is enabled and otherwise dtFloat. Without sensibleBCD,
      // dtFMTBCD is preferred to dtBCD when both are enabled.
      if (sensibleBCD && enableBCD && precision <= 15 && scale <= 4)
        dataType = dtBCD;
      else if (enableFMTBCD)
        dataType = dtFMTBCD;
      else if (enableBCD && !sensibleBCD)
        dataType = dtBCD;
      else
        dataType = dtFloat;
      break;
    case 132: dataType = dtBlob; break;
    case 133: dataType = dtDate; break;
    case 141: dataType = dtXml; break;
    case 143: dataType = dtTable; break;
    case 145: dataType = dtTime; break;
    // An unknown code leaves dataType unassigned.
    default: return false;
  }
  return true;
}

TParamDirection ParamTypeToDirection(int paramType) {
  switch (paramType) {
    case 1: return TParamDirection::pdInput;
    case 2: return TParamDirection::pdInputOutput;
    case 3: return TParamDirection::pdOutput;
    case 4: return TParamDirection::pdResult;
    default: throw Exception("Invalid value " + std::to_string(paramType));
  }
}

}  // namespace tarnell
