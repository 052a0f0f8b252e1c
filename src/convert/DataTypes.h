// The vocabulary of every conversion: the internal data-type codes (defined
// with the record cache that stores them, core/DataTypeCodes.h), the
// conversion record TConvertInfo handed to every converter, the statuses
// converters answer with and their messages, and the errors of the mapping
// machinery.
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
#include "core/DataTypeCodes.h"
#include "core/FormatSettings.h"
#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/KdTimeStamp.h"

namespace tarnell {

class TStringHeap;

// The type's name without its "dt" prefix ("Int8", "ExtAStr", "Xml"), the
// stem of converter names; empty for codes of no converter.
std::string_view DataTypeName(uint16_t dataType);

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
  // Text's SourceLen is its whole length, zeros inside included, for the
  // converters that carry text (to text, bytes or a large value); else it is
  // the most read, and text ends at its first zero.
  bool WholeSourceLen = false;
  int32_t SourceScale = 0;            // decimal places of a numeric source
  void* Dest = nullptr;               // the destination slot
  int64_t DestOffset = 0;             // where writing starts; what lies before stays
  int64_t DestLen = 0;                // in/out: capacity (characters, bytes, or precision); the length written after copies
  int32_t DestScale = 0;              // decimal places wanted in a decimal destination
  bool IgnoreConvertErrors = false;
  // A dtBytes destination's room past the value is zero-filled (a record
  // slot); false for a caller's buffer, whose bytes past the value are not ours.
  bool PadBytes = true;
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
