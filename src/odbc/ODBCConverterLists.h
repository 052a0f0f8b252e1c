// The converters of the ODBC structures, as X-macro lists X(Source, Dest)
// for the function TSQLODBCDataConverters::<Source>To<Dest>. A structure's
// name in them is its family's: ODBCDate, ODBCTime, ODBCGuid, Bit, Numeric
// (both numeric codes) and Interval (all thirteen interval codes); Float also
// serves the currency type. TSQLODBCDataConverters declares the functions
// from these lists, each family's source defines them, and the catalogue of
// ODBCDataTypeMap.cpp names them, so a converter is named once.
//
// A family's partners are listed once through P, which is KD_ODBC_FROM
// (structure to partner) or KD_ODBC_TO (partner to structure).
#pragma once

#define KD_ODBC_FROM(X, A, D) X(A, D)
#define KD_ODBC_TO(X, A, S) X(S, A)

#define KD_ODBC_TEXT_BYTES(P, X, A)                                                                     \
  P(X, A, AStr) P(X, A, WStr) P(X, A, ExtAStr) P(X, A, ExtWStr) P(X, A, Bytes) P(X, A, VarBytes) \
      P(X, A, ExtVarBytes)
#define KD_ODBC_INTEGERS(P, X, A)                                                                            \
  P(X, A, Int8) P(X, A, UInt8) P(X, A, Int16) P(X, A, UInt16) P(X, A, Int32) P(X, A, UInt32) P(X, A, Int64) \
      P(X, A, UInt64) P(X, A, Bool)
#define KD_ODBC_REALS(P, X, A) P(X, A, Single) P(X, A, Float) P(X, A, Extended) P(X, A, BCD) P(X, A, FMTBCD)

#define KD_ODBC_DATE_PARTNERS(P, X) \
  P(X, ODBCDate, Date) P(X, ODBCDate, DateTime) P(X, ODBCDate, SQLTimeStamp) KD_ODBC_TEXT_BYTES(P, X, ODBCDate)
#define KD_ODBC_TIME_PARTNERS(P, X) \
  P(X, ODBCTime, Time) P(X, ODBCTime, DateTime) P(X, ODBCTime, SQLTimeStamp) KD_ODBC_TEXT_BYTES(P, X, ODBCTime)
#define KD_ODBC_GUID_PARTNERS(P, X) P(X, ODBCGuid, Guid) KD_ODBC_TEXT_BYTES(P, X, ODBCGuid)
// The text types a dtGuid cell is read as in ODBC's GUID text.
#define KD_ODBC_GUID_TEXT_TYPES(X) X(AStr) X(WStr) X(ExtAStr) X(ExtWStr)
// The bit with numeric structures and intervals belongs to those families.
// Every partner but UInt8 reads the bit byte as it reads a UInt8 value.
#define KD_ODBC_BIT_AS_UINT8(P, X)                                                                           \
  P(X, Bit, Int8) P(X, Bit, Int16) P(X, Bit, UInt16) P(X, Bit, Int32) P(X, Bit, UInt32) P(X, Bit, Int64)     \
      P(X, Bit, UInt64) P(X, Bit, Bool) KD_ODBC_REALS(P, X, Bit) KD_ODBC_TEXT_BYTES(P, X, Bit) P(X, Bit, Variant) \
          P(X, Bit, Blob)
#define KD_ODBC_BIT_PARTNERS(P, X) KD_ODBC_BIT_AS_UINT8(P, X) P(X, Bit, UInt8)
// The bit with numeric structures is in this family, the interval's not.
#define KD_ODBC_NUMERIC_PARTNERS(P, X)                                                                 \
  KD_ODBC_INTEGERS(P, X, Numeric) KD_ODBC_REALS(P, X, Numeric) KD_ODBC_TEXT_BYTES(P, X, Numeric) \
      P(X, Numeric, Bit)
// The bit and numeric structures with intervals belong to this family.
#define KD_ODBC_INTERVAL_PARTNERS(P, X)                                                                 \
  KD_ODBC_INTEGERS(P, X, Interval) KD_ODBC_REALS(P, X, Interval) P(X, Interval, Time) P(X, Interval, DateTime) \
      KD_ODBC_TEXT_BYTES(P, X, Interval) P(X, Interval, Bit) P(X, Interval, Numeric)

// Date, time and GUID structures (ODBCDateTimeConverters.cpp).
#define KD_ODBC_DATETIME_CONVERTERS(X)                                                                    \
  KD_ODBC_DATE_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_DATE_PARTNERS(KD_ODBC_TO, X)                             \
  KD_ODBC_TIME_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_TIME_PARTNERS(KD_ODBC_TO, X)                             \
  KD_ODBC_GUID_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_GUID_PARTNERS(KD_ODBC_TO, X)
// The bit (ODBCBitConverters.cpp).
#define KD_ODBC_BIT_CONVERTERS(X) KD_ODBC_BIT_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_BIT_PARTNERS(KD_ODBC_TO, X)
// Numeric structures (ODBCNumericConverters.cpp).
#define KD_ODBC_NUMERIC_CONVERTERS(X) \
  KD_ODBC_NUMERIC_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_NUMERIC_PARTNERS(KD_ODBC_TO, X) X(Numeric, Numeric)
// Intervals (ODBCIntervalConverters.cpp).
#define KD_ODBC_INTERVAL_CONVERTERS(X) \
  KD_ODBC_INTERVAL_PARTNERS(KD_ODBC_FROM, X) KD_ODBC_INTERVAL_PARTNERS(KD_ODBC_TO, X) X(Interval, Interval)

// Declares, in TSQLODBCDataConverters, the converter of one pair.
#define KD_DECLARE_ODBC_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& info);
