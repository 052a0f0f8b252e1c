// TDataConverters: the steps every converter shares. Converters read their
// source, turn it into a plain value or text, and leave the last step to one
// of these: text and byte copies cut to the destination's capacity, range
// checks of integers, precision and scale checks of decimals, the date and
// time text readers and the time-stamp check. Steps keep no state, never
// raise for bad data, and follow the IgnoreConvertErrors rule of DataTypes.h.
//
// Length arguments passed by reference are in/out: a converter passes its
// TConvertInfo's SourceLen and DestLen so the record shows the final lengths.
// The whole-value copies at the end are converters in their own right.
#pragma once

#include <cstdint>
#include <string>

#include "convert/ConverterLists.h"
#include "convert/DataTypes.h"
#include "convert/ValueConverterLists.h"
#include "core/Bcd.h"
#include "core/KdDateUtils.h"
#include "core/KdTimeStamp.h"

namespace tarnell {

class TStringHeap;
class Variant;

class TDataConverters {
 public:
  TDataConverters() = delete;

  // Text copies. A negative SourceLen means "up to the zero", and a zero
  // before SourceLen ends the text as well. Text longer than the room
  // (DestLen - DestOffset) is csStringTruncated: without ignoreConvertErrors
  // nothing is written, with it the text is cut. A zero follows the text. On
  // return DestLen is the end of what was written (characters + DestOffset)
  // and SourceLen what remained from SourceOffset (0 past the end).
  // `stopAtZero` false takes exactly SourceLen (>= 0) characters, zeros
  // inside included: text whose length is known is copied whole.
  static TConvertStatus CopyToAStr(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                   int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                   bool stopAtZero = true);
  static TConvertStatus CopyToWStr(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                   int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                   bool stopAtZero = true);
  // The same into a new string-heap buffer whose address replaces the one in
  // the `dest` slot; the first DestOffset characters of the old buffer are
  // kept, and the old buffer is given back after the new one is made.
  static TConvertStatus CopyToExtAStr(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                      int64_t& sourceLen, void* dest, int64_t destOffset, int64_t& destLen,
                                      bool ignoreConvertErrors, bool stopAtZero = true);
  static TConvertStatus CopyToExtWStr(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                      int64_t& sourceLen, void* dest, int64_t destOffset, int64_t& destLen,
                                      bool ignoreConvertErrors, bool stopAtZero = true);
  // A whole 8-bit string into a dtAStr slot.
  static TConvertStatus CopyStringToAStr(const AnsiString& value, int64_t& sourceLen, void* dest, int64_t& destLen,
                                         bool ignoreConvertErrors);

  // Byte copies; too many bytes is csBinaryTruncated (nothing written without
  // ignoreConvertErrors, cut with it). dtBytes: the rest of the room is
  // zero-filled unless padRoom is false. dtVarBytes and dtExtVarBytes: a 16-bit length word (count +
  // DestOffset) precedes the bytes; a length past 65535 is truncation too.
  static TConvertStatus CopyToBytes(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                    int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                    bool padRoom = true);
  static TConvertStatus CopyToVarBytes(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                       int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors);
  static TConvertStatus CopyToExtVarBytes(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                          int64_t& sourceLen, void* dest, int64_t destOffset, int64_t& destLen,
                                          bool ignoreConvertErrors);

  // Bytes into the TBlob whose handle is in the `dest` slot, at DestOffset
  // (the blob is cleared first when that is 0); rollback is turned on before
  // the change. A DestLen of 0 or less means no limit, else more bytes than
  // the room is csBinaryTruncated. An empty slot is a programming error.
  static TConvertStatus CopyToBlob(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                   int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors);

  // Integer range checks: the value is stored (at the destination's width)
  // when it fits; otherwise csValueOutOfRange, and with ignoreConvertErrors
  // the bound nearer to the value is stored.
  static TConvertStatus CheckInt8Range(void* dest, bool ignoreConvertErrors, int64_t value);
  static TConvertStatus CheckUInt8Range(void* dest, bool ignoreConvertErrors, int64_t value);
  static TConvertStatus CheckInt16Range(void* dest, bool ignoreConvertErrors, int64_t value);
  static TConvertStatus CheckUInt16Range(void* dest, bool ignoreConvertErrors, int64_t value);
  static TConvertStatus CheckInt32Range(void* dest, bool ignoreConvertErrors, int64_t value);
  static TConvertStatus CheckUInt32Range(void* dest, bool ignoreConvertErrors, int64_t value);

  // A dtBCD value (x 10000) against a scale of 0-3 decimals, when DestLen > 0
  // or DestScale > 0: finer values are csInvalidValueScale (cut toward zero
  // with ignoreConvertErrors, else nothing stored).
  static TConvertStatus CheckCurrencyScale(void* dest, int64_t destLen, int64_t value, int32_t destScale,
                                           bool ignoreConvertErrors);
  // A TBcd into a dtBCD slot: more than four decimals is csFractionTruncated;
  // a value past the 64-bit range is stored saturated as csValueOutOfRange
  // (whatever ignoreConvertErrors says); then the check of CheckCurrencyScale.
  static TConvertStatus BcdToCurrencyChecked(const TBcd& source, void* dest, int64_t destLen, int32_t destScale,
                                             bool ignoreConvertErrors);
  // A TBcd against a precision (DestLen) and scale, when DestLen > 0 or
  // DestScale > 0. More decimals than DestScale is csInvalidValueScale (cut
  // with ignoreConvertErrors); integer digits plus the scale beyond DestLen is
  // csValueOutOfRange (the largest value of that precision and scale with the
  // value's sign with ignoreConvertErrors; zero for a DestLen of 0).
  static TConvertStatus CheckBcdPrecisionScale(const TBcd& source, TBcd& dest, int64_t destLen, int32_t destScale,
                                               bool ignoreConvertErrors);

  // Date and time text. An empty format reads with the process's settings;
  // otherwise with a private copy of ConvertFormatSettings() whose date (or
  // time) format is `format`, date separator '-' when the format has one and
  // '.' otherwise, decimal separator '.'. ParseDateText stores the day number
  // (csDataTruncated when the text also holds a time of day), ParseTimeText
  // the milliseconds since midnight. Unreadable text is csInvalidDateTimeValue,
  // with ignoreConvertErrors storing 1899-12-30 (day 693594) or midnight.
  static TConvertStatus ParseDateText(WideStringView text, WideStringView format, int32_t& date,
                                      bool ignoreConvertErrors);
  static TConvertStatus ParseTimeText(WideStringView text, WideStringView format, int32_t& time,
                                      bool ignoreConvertErrors);
  // `format` is a date format, a blank, and a time format.
  static bool ParseDateTimeText(WideStringView text, WideStringView format, TDateTime& value);
  // The same into a time stamp, whose fraction keeps the text's digits to the
  // nanosecond (a date-time holds only milliseconds).
  static bool ParseSQLTimeStampText(WideStringView text, WideStringView format, TSQLTimeStamp& value);

  // Copies the time stamp and checks it: all-zero is fine; a date must be
  // complete and real, a time within 23:59:59, the fraction below one
  // second. A bad one becomes 1899-12-30 00:00:00 with
  // csInvalidSQLTimeStampValue.
  static TConvertStatus ValidateSQLTimeStamp(const TSQLTimeStamp& source, TSQLTimeStamp& dest);

  // Replaces the first ',' or '.' of number text by the process's decimal
  // separator (or by `newDecimalSeparator`).
  static void ChangeDecimalSeparator(AnsiString& num);
  static void ChangeDecimalSeparator(AnsiString& num, char newDecimalSeparator);
  static void ChangeDecimalSeparator(WideString& num);
  static void ChangeDecimalSeparator(WideString& num, char16_t newDecimalSeparator);

  // Whole-value copies (converters): 1, 2, 4, 8 bytes and one reference.
  // CopyPtr copies the handle only; it takes no reference of its own.
  static TConvertStatus CopyByte(TConvertInfo& info);
  static TConvertStatus CopyInt16(TConvertInfo& info);
  static TConvertStatus CopyInt32(TConvertInfo& info);
  static TConvertStatus CopyInt64(TConvertInfo& info);
  static TConvertStatus CopyPtr(TConvertInfo& info);

  // Converters from text to dates, times, text, large values, bytes,
  // variants and GUIDs (StringValueConverters.cpp).
  KD_STRING_VALUE_CONVERTERS(KD_DECLARE_CONVERTER)
  // From blobs and memos (LargeValueConverters.cpp) and byte strings (BytesConverters.cpp).
  KD_LARGE_VALUE_CONVERTERS(KD_DECLARE_CONVERTER)
  KD_BYTES_CONVERTERS(KD_DECLARE_CONVERTER)
  // From dates and times (DateTimeConverters.cpp), variants and GUIDs (VariantConverters.cpp).
  KD_DATETIME_CONVERTERS(KD_DECLARE_CONVERTER)
  KD_TIMESTAMP_OFFSET_CONVERTERS(KD_DECLARE_CONVERTER)
  // The way back of the text pairs (StringValueConverters.cpp) and of the
  // time stamp (the time at +00:00, as the server takes a time stamp into a
  // datetimeoffset); of the others: nothing is written into a time stamp
  // with offset (csInvalidDataMapping).
  KD_TEXT_TIMESTAMP_OFFSET_CONVERTERS(KD_DECLARE_CONVERTER)
  static TConvertStatus SQLTimeStampToSQLTimeStampOffset(TConvertInfo& info);
  static TConvertStatus NoTimeStampOffsetPut(TConvertInfo& info);
  KD_VARIANT_GUID_CONVERTERS(KD_DECLARE_CONVERTER)
  // The bytes of a variant's value: its numbers as they lie in memory (a
  // Boolean as one byte), text with its terminating zero, a byte array's
  // bytes; none for empty and null. Other kinds are csInvalidDataMapping.
  static TConvertStatus VariantDataImage(const Variant& value, Bytes& image);
  // The 16 bytes of GUID text (braces and hyphens dropped, 32 hexadecimal
  // digits read in order) into the room of `destLen` bytes at `dest`. Text
  // that is no GUID is csInvalidGUIDValue (with ignoreConvertErrors the room
  // is zeroed, up to 16 bytes); a GUID in less than 16 bytes is
  // csBinaryTruncated (with ignoreConvertErrors its first bytes fill the room).
  static TConvertStatus GuidTextToBytes(const char* text, int64_t sourceLen, bool ignoreConvertErrors,
                                        int64_t destLen, void* dest);

  // The converter families, one function per pair (IntegerConverters.cpp, ...).
  KD_INTEGER_CONVERTERS(KD_DECLARE_CONVERTER)
  KD_FLOAT_CONVERTERS(KD_DECLARE_CONVERTER)
  KD_BCD_CONVERTERS(KD_DECLARE_CONVERTER)
  KD_STRING_NUMBER_CONVERTERS(KD_DECLARE_CONVERTER)
};

}  // namespace tarnell
