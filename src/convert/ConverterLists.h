// The converters of the numeric families, each list as X(Source, Dest) for
// the function TDataConverters::<Source>To<Dest>. TDataConverters declares
// them from these lists, each family's source file defines them, and the
// converter catalogue lists them by name, so a converter is named once.
#pragma once

// Destinations that every number, Boolean and decimal source has besides the
// integer and real types.
#define KD_NUMBER_COMMON_DESTS(X, S)                                                                          \
  X(S, BCD) X(S, FMTBCD) X(S, AStr) X(S, WStr) X(S, ExtAStr) X(S, ExtWStr) X(S, Bytes) X(S, VarBytes)          \
      X(S, ExtVarBytes) X(S, Variant) X(S, Blob)

#define KD_INTEGER_SOURCE(X, S, A, B, C, D, E, F, G, H) \
  X(S, A) X(S, B) X(S, C) X(S, D) X(S, E) X(S, F) X(S, G) X(S, H) X(S, Single) X(S, Float) X(S, Extended) \
      KD_NUMBER_COMMON_DESTS(X, S)

// Integer and Boolean sources: every other integer type and Bool.
#define KD_INTEGER_CONVERTERS(X)                                                   \
  KD_INTEGER_SOURCE(X, Int8, Bool, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, UInt8, Bool, Int8, Int16, UInt16, Int32, UInt32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, Int16, Bool, Int8, UInt8, UInt16, Int32, UInt32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, UInt16, Bool, Int8, UInt8, Int16, Int32, UInt32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, Int32, Bool, Int8, UInt8, Int16, UInt16, UInt32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, UInt32, Bool, Int8, UInt8, Int16, UInt16, Int32, Int64, UInt64)  \
  KD_INTEGER_SOURCE(X, Int64, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, UInt64)  \
  KD_INTEGER_SOURCE(X, UInt64, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64)  \
  KD_INTEGER_SOURCE(X, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64)

// The eight integer types and Bool as destinations of S.
#define KD_INTEGER_AND_BOOL_DESTS(X, S) \
  X(S, Int8) X(S, UInt8) X(S, Int16) X(S, UInt16) X(S, Int32) X(S, UInt32) X(S, Int64) X(S, UInt64) X(S, Bool)

// Floating-point sources (Float also serves Currency), and CurrencyToBCD.
#define KD_FLOAT_CONVERTERS(X)                                                                             \
  KD_INTEGER_AND_BOOL_DESTS(X, Single) X(Single, Float) X(Single, Extended) KD_NUMBER_COMMON_DESTS(X, Single) \
  KD_INTEGER_AND_BOOL_DESTS(X, Float) X(Float, Single) X(Float, Extended) KD_NUMBER_COMMON_DESTS(X, Float)    \
  KD_INTEGER_AND_BOOL_DESTS(X, Extended) X(Extended, Single) X(Extended, Float)                              \
  KD_NUMBER_COMMON_DESTS(X, Extended) X(Currency, BCD)

// BCD and FMTBCD sources: every number type, both decimal types, text and bytes.
#define KD_BCD_CONVERTERS(X)                                                                                    \
  KD_INTEGER_AND_BOOL_DESTS(X, BCD) X(BCD, Single) X(BCD, Float) X(BCD, Extended) KD_NUMBER_COMMON_DESTS(X, BCD) \
  KD_INTEGER_AND_BOOL_DESTS(X, FMTBCD) X(FMTBCD, Single) X(FMTBCD, Float) X(FMTBCD, Extended)                   \
  KD_NUMBER_COMMON_DESTS(X, FMTBCD)

// Text to the number and Boolean types, per text type.
#define KD_STRING_TO_NUMBER_DESTS(X, S) \
  KD_INTEGER_AND_BOOL_DESTS(X, S) X(S, Single) X(S, Float) X(S, Extended) X(S, BCD) X(S, FMTBCD)
#define KD_STRING_NUMBER_CONVERTERS(X)                                                                          \
  KD_STRING_TO_NUMBER_DESTS(X, AStr) KD_STRING_TO_NUMBER_DESTS(X, WStr) KD_STRING_TO_NUMBER_DESTS(X, ExtAStr) \
  KD_STRING_TO_NUMBER_DESTS(X, ExtWStr)

// Declares, in TDataConverters, the converter of one pair.
#define KD_DECLARE_CONVERTER(S, D) static TConvertStatus S##To##D(TConvertInfo& info);
