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
