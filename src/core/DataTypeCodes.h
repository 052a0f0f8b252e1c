// Internal data-type codes (unsigned 16-bit), sub types, and the slot each
// type takes in a record buffer: the vocabulary of the record cache, the
// conversions and the protocol. The record cache stores values in these
// forms; the conversion framework (src/convert) builds its registry on them.
#pragma once

#include <cstdint>

#include "core/Bcd.h"
#include "core/KdTimeStamp.h"

namespace tarnell {

// The ODBC layer adds codes of its own from 151 on; they take part in the
// same converter registry, and the record cache stores the few below.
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
constexpr uint16_t dtObject = 34;      // 34 to 37: structured values of the record cache;
constexpr uint16_t dtReference = 35;   // no converter takes them
constexpr uint16_t dtArray = 36;
constexpr uint16_t dtTable = 37;
constexpr uint16_t dtGuid = 38;        // "{XXXXXXXX-...}" as 38 8-bit characters, zero-ended
constexpr uint16_t dtXml = 40;         // TBlob handle in Unicode mode
// The ODBC layer's structures that the record cache stores and compares.
constexpr uint16_t dtODBCDate = 151;     // year, month, day (16-bit each)
constexpr uint16_t dtODBCTime = 152;     // hour, minute, second (16-bit each)
constexpr uint16_t dtODBCNumeric = 153;  // SQL_NUMERIC_STRUCT
constexpr uint16_t dtODBCDecimal = 154;  // SQL_NUMERIC_STRUCT
constexpr uint16_t dtODBCGuid = 155;     // GUID structure
constexpr uint16_t dtODBCBit = 156;      // one byte, 0 or 1
// SQL_INTERVAL_STRUCT, one code per interval kind: 159 + the ODBC interval
// code (SQL_IS_YEAR 1 .. SQL_IS_MINUTE_TO_SECOND 13); 160 to 165 are the
// single-field intervals.
constexpr uint16_t dtIntervalYear = 160;
constexpr uint16_t dtIntervalMonth = 161;
constexpr uint16_t dtIntervalDay = 162;
constexpr uint16_t dtIntervalHour = 163;
constexpr uint16_t dtIntervalMinute = 164;
constexpr uint16_t dtIntervalSecond = 165;
constexpr uint16_t dtIntervalYearToMonth = 166;
constexpr uint16_t dtIntervalDayToHour = 167;
constexpr uint16_t dtIntervalDayToMinute = 168;
constexpr uint16_t dtIntervalDayToSecond = 169;
constexpr uint16_t dtIntervalHourToMinute = 170;
constexpr uint16_t dtIntervalHourToSecond = 171;
constexpr uint16_t dtIntervalMinuteToSecond = 172;

// Sub types: refinements carried beside a value's type by the descriptors and
// record sets (the base code never interprets them).
constexpr uint16_t stFixed = 5;              // fixed-length character or binary
constexpr uint16_t stFixedWide = 6;          // fixed-length UTF-16 character
constexpr uint16_t stSingle = 15;            // single precision under dtFloat
constexpr uint16_t stCurrency = 18;          // currency
constexpr uint16_t stDate = 21;              // a date column held as a time stamp
constexpr uint16_t stTime = 22;              // a time-of-day column held as a time stamp
constexpr uint16_t stTimeStampOffset = 25;   // date-time with offset
// A bit beside the others on a large value (dtBlob, dtMemo, dtWideMemo): the
// column was declared with a variable-length type of unlimited length
// (varchar(max)), not as a large type of its own (text), and is named so.
constexpr uint16_t stMaxLength = 0x0800;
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
    case dtODBCDate: case dtODBCTime: return 6;
    case dtODBCNumeric: case dtODBCDecimal: return 19;
    case dtODBCGuid: return 16;
    case dtODBCBit: return 1;
    default: return kReferenceSlotSize;
  }
}

// Classes of the codes, one home for the code that treats a class alike.
constexpr bool IsIntegerDataType(uint16_t type) { return type >= dtInt8 && type <= dtUInt64; }
// Text in a string slot: in place or in the string heap, either width.
constexpr bool IsStringDataType(uint16_t type) { return type >= dtAStr && type <= dtExtWStr; }
// Text as a value holds it, in place or as a large value (dtAStr, dtWStr, dtMemo, dtWideMemo).
constexpr bool IsTextOrMemoDataType(uint16_t type) {
  return type == dtAStr || type == dtWStr || type == dtMemo || type == dtWideMemo;
}
constexpr bool IsWideTextOrMemoDataType(uint16_t type) { return type == dtWStr || type == dtWideMemo; }
// The large values of the core: bytes and text of either width (a dialect may add its own).
constexpr bool IsBlobOrMemoDataType(uint16_t type) { return type == dtBlob || type == dtMemo || type == dtWideMemo; }
// Every text code: string slots, the fixed-length requests, large text and xml.
constexpr bool IsAnyTextDataType(uint16_t type) {
  return IsStringDataType(type) || type == dtFixedAStr || type == dtFixedWStr || type == dtMemo ||
         type == dtWideMemo || type == dtXml;
}
// Bytes in place (fixed or with a length), or in the heap too.
constexpr bool IsInlineBytesDataType(uint16_t type) { return type == dtBytes || type == dtVarBytes; }
constexpr bool IsBytesDataType(uint16_t type) { return IsInlineBytesDataType(type) || type == dtExtVarBytes; }
// The in-place form of a type the record keeps in the string heap (text and
// bytes travel in it); any other type is its own.
constexpr uint16_t InlineDataType(uint16_t type) {
  switch (type) {
    case dtExtAStr: return dtAStr;
    case dtExtWStr: return dtWStr;
    case dtExtVarBytes: return dtVarBytes;
    default: return type;
  }
}
// The record cache's exact decimals, and those with the ODBC numeric structures.
constexpr bool IsBcdDataType(uint16_t type) { return type == dtBCD || type == dtFMTBCD; }
constexpr bool IsExactDecimalDataType(uint16_t type) {
  return IsBcdDataType(type) || type == dtODBCNumeric || type == dtODBCDecimal;
}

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

}  // namespace tarnell
