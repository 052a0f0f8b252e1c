// What the ODBC converter families share: the codes their X-macro names stand
// for, the store rule, and the byte images of the structures.
#pragma once

#include <cstdint>

#include "convert/DataTypes.h"
#include "core/Bcd.h"
#include "core/KdDateUtils.h"
#include "core/RecordBuffer.h"

namespace tarnell {

// The family names of ODBCConverterLists.h as type codes, for dispatch.
constexpr uint16_t dtBit = dtODBCBit;
constexpr uint16_t dtNumeric = dtODBCNumeric;

// Writes `value` when the status allows it: on success, or for any status
// under IgnoreConvertErrors. Answers the status.
template <class T>
TConvertStatus StoreUnlessFailed(TConvertInfo& info, TConvertStatus status, const T& value) {
  if (status == TConvertStatus::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, value);
  return status;
}

// A dtDateTime value rounded to whole milliseconds and split into day number
// and time of day; a value before day 0, past 9999-12-31 or no number at all
// is day zero at midnight with csInvalidDateTimeValue.
TConvertStatus SplitDateTime(double msecs, TTimeStamp& pair);

// A structure of `size` bytes from the byte string of `sourceType` (dtBytes,
// dtVarBytes, dtExtVarBytes), copied unchanged. Another length is
// csInvalidBinaryValue: the structure keeps its bytes, or with
// IgnoreConvertErrors takes the first min(length, size) of them.
TConvertStatus StructFromBytes(uint16_t sourceType, TConvertInfo& info, int64_t size);
// The `size` bytes of the source structure through the copy step of the byte
// type `destType`; SourceLen becomes `size`, DestLen the length written.
TConvertStatus StructToBytes(uint16_t destType, TConvertInfo& info, int64_t size);

// The integer part of a valid TBcd (IsValidBcd), and whether a decimal
// that was not 0 was dropped. An integer part past the 64-bit range raises
// EConvertError.
int64_t BcdIntegerPart(const TBcd& value, bool& fractionDropped);

}  // namespace tarnell
