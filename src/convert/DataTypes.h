// The vocabulary of every conversion: internal data-type codes and the slot
// each takes in a record buffer, the conversion record TConvertInfo handed to
// every converter, the statuses converters answer with and their messages,
// and the errors of the mapping machinery.
//
// A converter is a plain function taking a TConvertInfo and answering a
// TConvertStatus. It never raises for bad data. Without IgnoreConvertErrors a
// failing converter, as a rule, answers its status and leaves the destination
// alone; with it, it writes a substitute (text and bytes cut, integers and
// decimals saturated, unreadable dates replaced by 1899-12-30) and still
// answers the status. The caller decides what a status means.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Bcd.h"
#include "core/FormatSettings.h"
#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/KdTimeStamp.h"

namespace tarnell {

class TStringHeap;

// Internal data-type codes (unsigned 16-bit). The ODBC layer adds codes of
// its own from 151 on; they take part in the same converter registry.
constexpr uint16_t dtUnknown = 0;
constexpr uint16_t dtAStr = 1;         // 8-bit text in place, zero-ended
constexpr uint16_t dtExtAStr = 2;      // reference to a string-heap buffer of 8-bit text
constexpr uint16_t dtWStr = 3;         // UTF-16 text in place, zero-ended
constexpr uint16_t dtExtWStr = 4;      // reference to a string-heap buffer of UTF-16 text
constexpr uint16_t dtFixedAStr = 5;    // requested only; kept as dtAStr
constexpr uint16_t dtFixedWStr = 6;    // requested only; kept as dtWStr
constexpr uint16_t dtInt8 = 7;
constexpr uint16_t dtInt16 = 8;
constexpr uint16_t dtInt32 = 9;
constexpr uint16_t dtInt64 = 10;
constexpr uint16_t dtUInt8 = 11;
constexpr uint16_t dtUInt16 = 12;
constexpr uint16_t dtUInt32 = 13;
constexpr uint16_t dtUInt64 = 14;
constexpr uint16_t dtSingle = 15;
constexpr uint16_t dtFloat = 16;
constexpr uint16_t dtExtended = 17;    // x87 80-bit real
constexpr uint16_t dtCurrency = 18;    // a double, as dtFloat
constexpr uint16_t dtBCD = 19;         // int64 holding the value x 10000
constexpr uint16_t dtFMTBCD = 20;      // TBcd
constexpr uint16_t dtDate = 21;        // int32 day number, 0001-01-01 is day 1
constexpr uint16_t dtTime = 22;        // int32 milliseconds since midnight
constexpr uint16_t dtDateTime = 23;    // double: day number x 86400000 + milliseconds
constexpr uint16_t dtSQLTimeStamp = 24;
constexpr uint16_t dtSQLTimeStampOffset = 25;
constexpr uint16_t dtBool = 26;        // 16-bit, non-zero is true; converters write -1
constexpr uint16_t dtBytes = 27;       // fixed-length bytes, zero-filled
constexpr uint16_t dtVarBytes = 28;    // uint16 length, then the bytes
constexpr uint16_t dtExtVarBytes = 29; // reference to a heap buffer: uint16 length, bytes
constexpr uint16_t dtBlob = 30;        // TBlob handle
constexpr uint16_t dtMemo = 31;        // TBlob handle, 8-bit text
constexpr uint16_t dtWideMemo = 32;    // TBlob handle, UTF-16 text
constexpr uint16_t dtVariant = 33;     // handle of a shared variant object
constexpr uint16_t dtArray = 36;       // structured value of the record cache; no converter takes it
constexpr uint16_t dtGuid = 38;        // "{XXXXXXXX-...}" as 38 8-bit characters, zero-ended
constexpr uint16_t dtXml = 40;         // TBlob handle in Unicode mode

// Sub types: refinements carried beside a value's type by the descriptors and
// record sets (the base code never interprets them).
constexpr uint16_t stFixed = 5;              // fixed-length character or binary
constexpr uint16_t stFixedWide = 6;          // fixed-length UTF-16 character
constexpr uint16_t stSingle = 15;            // single precision under dtFloat
constexpr uint16_t stCurrency = 18;          // currency
constexpr uint16_t stTimeStamp7 = 22;        // time stamp of scale 7
constexpr uint16_t stTimeStampOffset = 25;   // date-time with offset
constexpr uint16_t stIdentity = 4096;        // identity column
constexpr uint16_t stMoney = 8192;
constexpr uint16_t stSmallMoney = 16384;

// Size of a reference slot: one native pointer.
constexpr int32_t kReferenceSlotSize = int32_t(sizeof(void*));

// Bytes one value of `dataType` takes in a record buffer; `length` is the
// field's length (characters of text, bytes of byte types). The requested-only
// types dtFixedAStr and dtFixedWStr have no slot (0). Codes not listed take
// one reference.
constexpr int32_t DataTypeSlotSize(uint16_t dataType, int32_t length) {
  switch (dataType) {
    case dtAStr: return length + 1;
    case dtWStr: return 2 * length + 2;
    case dtFixedAStr:
    case dtFixedWStr: return 0;
    case dtInt8: case dtInt16: case dtUInt8: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: return 8;
    case dtDate: case dtTime: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtFMTBCD: return int32_t(sizeof(TBcd));
    case dtSQLTimeStamp: return int32_t(sizeof(TSQLTimeStamp));
    case dtSQLTimeStampOffset: return int32_t(sizeof(TSQLTimeStampOffset));
    case dtBytes: return length + 1;
    case dtVarBytes: return length + 2;
    case dtGuid: return 39;
    // The ODBC layer's structures: date and time, numeric, GUID, bit.
    case 151: case 152: return 6;
    case 153: case 154: return 19;
    case 155: return 16;
    case 156: return 1;
    default: return kReferenceSlotSize;
  }
}

// The type's name without its "dt" prefix ("Int8", "ExtAStr", "Xml"), the
// stem of converter names; empty for codes of no converter.
std::string_view DataTypeName(uint16_t dataType);

// True for the types whose slot holds a reference to a value kept elsewhere.
constexpr bool IsReferenceDataType(uint16_t dataType) {
  switch (dataType) {
    case dtExtAStr: case dtExtWStr: case dtExtVarBytes: case dtBlob: case dtMemo: case dtWideMemo:
    case dtVariant: case dtXml:
      return true;
    default:
      return false;
  }
}

// The result of every converter and shared step. Converters that combine the
// results of several steps keep the larger code (MaxStatus).
enum class TConvertStatus : uint8_t {
  csSuccess,
  csBinaryTruncated,
  csStringTruncated,
  csDataTruncated,
  csFractionTruncated,
  csInvalidBinaryValue,
  csInvalidBlobValue,
  csInvalidDataMapping,
  csInvalidValueScale,
  csValueOverflow,
  csValueOutOfRange,
  csInvalidBooleanValue,
  csInvalidGUIDValue,
  csInvalidIntervalValue,
  csInvalidDateTimeValue,
  csInvalidSQLTimeStampValue,
  csInvalidIntegerValue,
  csInvalidNumericValue,
};
constexpr size_t kConvertStatusCount = 18;

constexpr TConvertStatus MaxStatus(TConvertStatus a, TConvertStatus b) { return a < b ? b : a; }

// Message of each status, indexed by it; "%s" stands for the offending value.
// Fixed texts of the driver, so constant data rather than start-up state.
extern const std::array<WideStringView, kConvertStatusCount> ConvertStatusMessages;
// The message of `status` with "%s" replaced by `value` (empty for csSuccess).
WideString FormatConvertStatusMessage(TConvertStatus status, WideStringView value);

// The argument of every converter. The caller fills every field before the
// call and reads Dest, DestLen (and SourceLen) afterwards. Lengths and offsets
// count characters for text (UTF-16 units for wide text) and bytes otherwise.
struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;  // not owned; for dtExtAStr, dtExtWStr, dtExtVarBytes destinations
  const void* Source = nullptr;       // the source slot (for references: the slot holding the reference)
  int64_t SourceOffset = 0;           // where reading starts in text or bytes
  int64_t SourceLen = 0;              // in/out; -1 for text: up to its zero
  int32_t SourceScale = 0;            // decimal places of a numeric source
  void* Dest = nullptr;               // the destination slot
  int64_t DestOffset = 0;             // where writing starts; what lies before stays
  int64_t DestLen = 0;                // in/out: capacity (characters, bytes, or precision); the length written after copies
  int32_t DestScale = 0;              // decimal places wanted in a decimal destination
  bool IgnoreConvertErrors = false;
  WideStringView Format;              // date/time format of the mapping rule; empty when none
  const TFormatSettings* FormatSettingsPtr = nullptr;
};

using TConvertProcedure = TConvertStatus (*)(TConvertInfo& info);
// Size or scale of a converted value from the stored one.
using TCalcSizeFunc = int32_t (*)(int32_t value);

// The template of the settings the date and time text readers work with: the
// process defaults' short date and long time formats, separators and AM/PM
// strings, everything else empty. Set at start-up; readers take a copy.
const TFormatSettings& ConvertFormatSettings();

// Errors of the mapping machinery.
class EDataTypeMappingError : public Exception {
 public:
  EDataTypeMappingError() : Exception(u"Unexpected data type mapping error") {}
  using Exception::Exception;
};
// A mapping rule that names an unknown type or gives bounds its type refuses.
class EInvalidDBTypeMapping : public EDataTypeMappingError {
 public:
  using EDataTypeMappingError::EDataTypeMappingError;
};
// A field value that a mapping rule could not convert.
class EDataMappingError : public EDataTypeMappingError {
 public:
  using EDataTypeMappingError::EDataTypeMappingError;
  // "Field: <name>" CR LF and the status's message for `value`.
  EDataMappingError(WideStringView fieldName, TConvertStatus status, WideStringView value);
};

}  // namespace tarnell
