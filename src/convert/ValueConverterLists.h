// The converters of the text, date and time, large-value, byte, variant and
// GUID families, each list as X(Source, Dest) for the function
// TDataConverters::<Source>To<Dest>. As with the lists of ConverterLists.h,
// TDataConverters declares them, each family's source file defines them and
// the converter catalogue lists them by name, so a converter is named once.
#pragma once

// Text to dates and times, to text, large values, bytes, variants and GUIDs.
#define KD_STRING_VALUE_DESTS(X, S)                                                                             \
  X(S, Date) X(S, Time) X(S, DateTime) X(S, SQLTimeStamp) X(S, AStr) X(S, ExtAStr) X(S, WStr) X(S, ExtWStr)    \
      X(S, Memo) X(S, WideMemo) X(S, Bytes) X(S, VarBytes) X(S, ExtVarBytes) X(S, Variant) X(S, Guid)
#define KD_STRING_VALUE_CONVERTERS(X) \
  KD_STRING_VALUE_DESTS(X, AStr) KD_STRING_VALUE_DESTS(X, WStr) KD_STRING_VALUE_DESTS(X, ExtAStr) \
  KD_STRING_VALUE_DESTS(X, ExtWStr)

// The fixed-size destinations that read a byte image.
#define KD_FIXED_IMAGE_DESTS(X, S)                                                                             \
  X(S, Int8) X(S, UInt8) X(S, Int16) X(S, UInt16) X(S, Int32) X(S, UInt32) X(S, Int64) X(S, UInt64) X(S, Single) \
      X(S, Float) X(S, Extended) X(S, BCD) X(S, FMTBCD) X(S, Bool) X(S, Date) X(S, Time) X(S, DateTime)        \
          X(S, SQLTimeStamp)

// Large values: a blob as a fixed-size value or a slice of bytes; memos
// (and a blob read as text) as text.
#define KD_MEMO_DESTS(X, S) X(S, AStr) X(S, WStr) X(S, ExtAStr) X(S, ExtWStr)
#define KD_LARGE_VALUE_CONVERTERS(X)                                                                     \
  KD_FIXED_IMAGE_DESTS(X, Blob) X(Blob, Bytes) X(Blob, VarBytes) X(Blob, ExtVarBytes) X(Blob, Variant) \
  KD_MEMO_DESTS(X, Memo) KD_MEMO_DESTS(X, WideMemo)

// Byte strings: fixed-size values, text, bytes, variants, blobs and GUIDs.
#define KD_BYTES_SOURCE_DESTS(X, S)                                                                          \
  KD_FIXED_IMAGE_DESTS(X, S) X(S, AStr) X(S, ExtAStr) X(S, WStr) X(S, ExtWStr) X(S, Bytes) X(S, VarBytes) \
  X(S, ExtVarBytes) X(S, Variant) X(S, Blob) X(S, Guid)
#define KD_BYTES_CONVERTERS(X) \
  KD_BYTES_SOURCE_DESTS(X, Bytes) KD_BYTES_SOURCE_DESTS(X, VarBytes) KD_BYTES_SOURCE_DESTS(X, ExtVarBytes)

// Date and time sources: each other date and time type, text, bytes,
// variants and blobs.
#define KD_DATETIME_COMMON_DESTS(X, S)                                                                        \
  X(S, AStr) X(S, WStr) X(S, ExtAStr) X(S, ExtWStr) X(S, Bytes) X(S, VarBytes) X(S, ExtVarBytes) X(S, Variant) \
      X(S, Blob)
#define KD_DATETIME_CONVERTERS(X)                                                                              \
  X(Date, DateTime) X(Date, SQLTimeStamp) KD_DATETIME_COMMON_DESTS(X, Date)                                    \
  X(Time, DateTime) X(Time, SQLTimeStamp) KD_DATETIME_COMMON_DESTS(X, Time)                                    \
  X(DateTime, Date) X(DateTime, Time) X(DateTime, SQLTimeStamp) KD_DATETIME_COMMON_DESTS(X, DateTime)          \
  X(SQLTimeStamp, Date) X(SQLTimeStamp, Time) X(SQLTimeStamp, DateTime) KD_DATETIME_COMMON_DESTS(X, SQLTimeStamp)

// A time stamp with offset to the time stamp, text and bytes (not in the
// general matrix: the SQL Server manager registers them for its
// datetimeoffset columns, the text and time stamp ones with their way back).
#define KD_TIMESTAMP_OFFSET_TEXT_CONVERTERS(X)                                                              \
  X(SQLTimeStampOffset, AStr) X(SQLTimeStampOffset, ExtAStr) X(SQLTimeStampOffset, WStr)                    \
      X(SQLTimeStampOffset, ExtWStr)
#define KD_TIMESTAMP_OFFSET_BYTES_CONVERTERS(X)                                                             \
  X(SQLTimeStampOffset, Bytes) X(SQLTimeStampOffset, VarBytes) X(SQLTimeStampOffset, ExtVarBytes)
#define KD_TIMESTAMP_OFFSET_CONVERTERS(X)                                                                   \
  KD_TIMESTAMP_OFFSET_TEXT_CONVERTERS(X) X(SQLTimeStampOffset, SQLTimeStamp) KD_TIMESTAMP_OFFSET_BYTES_CONVERTERS(X)
// The way back of the text pairs.
#define KD_TEXT_TIMESTAMP_OFFSET_CONVERTERS(X)                                                              \
  X(AStr, SQLTimeStampOffset) X(ExtAStr, SQLTimeStampOffset) X(WStr, SQLTimeStampOffset)                    \
      X(ExtWStr, SQLTimeStampOffset)

// Variants to every number, date and time, text and byte type; GUIDs to
// text and bytes.
#define KD_VARIANT_GUID_CONVERTERS(X)                                                                             \
  X(Variant, Int8) X(Variant, UInt8) X(Variant, Int16) X(Variant, UInt16) X(Variant, Int32) X(Variant, UInt32)    \
  X(Variant, Int64) X(Variant, UInt64) X(Variant, Single) X(Variant, Float) X(Variant, Extended) X(Variant, BCD)  \
  X(Variant, FMTBCD) X(Variant, Bool) X(Variant, Date) X(Variant, Time) X(Variant, DateTime)                      \
  X(Variant, SQLTimeStamp) X(Variant, AStr) X(Variant, ExtAStr) X(Variant, WStr) X(Variant, ExtWStr)             \
  X(Variant, Bytes) X(Variant, VarBytes) X(Variant, ExtVarBytes) X(Variant, Blob) X(Guid, AStr) X(Guid, WStr)    \
  X(Guid, ExtAStr) X(Guid, ExtWStr) X(Guid, Bytes) X(Guid, VarBytes) X(Guid, ExtVarBytes)
