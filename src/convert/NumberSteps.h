// Steps shared by the converter families of numbers (integer, Boolean,
// floating-point, currency, BCD and FMTBCD sources, and text read as a
// number): 80-bit extended reals, and the destination rules that every
// numeric source follows:
// - integers: stored when in range, else csValueOutOfRange and, with
//   IgnoreConvertErrors, the bound on the value's side;
// - text: the number's text handed to the copy step of the destination type;
// - byte images: the value's bytes as they lie in memory;
// - variants: the value set into the destination's variant object;
// - dtBCD and dtFMTBCD from a real value (also used by the variant sources).
// Every step answers a status and never raises for a bad value.
#pragma once

#include <cstdint>

#include "convert/DataTypes.h"
#include "core/KdVariant.h"
#include "core/RecordBuffer.h"

namespace tarnell {

// Integers up to the full signed and unsigned 64-bit ranges in one type.
__extension__ using Int128 = __int128;

// An x87 80-bit extended real in its 10-byte slot.
constexpr int kExtendedSize = 10;
long double LoadExtended(const void* slot);
void StoreExtended(void* slot, long double value);

// Round-to-nearest into a narrower real; a value beyond the format's range
// becomes an infinity of its sign (never an undefined conversion).
float RoundToSingle(long double value);
double RoundToDouble(long double value);

// The value of an integer slot of `type` (one of the eight integer types),
// or of a dtBool slot as 1 or 0.
Int128 LoadInteger(uint16_t type, const void* slot);
// The value of a dtSingle, dtExtended or dtFloat (also dtCurrency) slot.
long double LoadReal(uint16_t type, const void* slot);

// The destinations that receive a value's bytes as they lie in memory.
constexpr bool IsByteImageDataType(uint16_t type) {
  return type == dtBytes || type == dtVarBytes || type == dtExtVarBytes || type == dtBlob;
}

// A dtSingle destination receives `rounded` (the value rounded to single,
// infinite past the largest single) when it is finite; otherwise, and for
// NaN, csValueOutOfRange and with IgnoreConvertErrors the largest single
// of the value's sign (positive for NaN).
TConvertStatus StoreSingleChecked(TConvertInfo& info, long double value, float rounded);

// The integer slot of `destType` (one of the eight integer types) receives
// `value` when it lies in the type's range. Otherwise csValueOutOfRange;
// with ignoreConvertErrors the minimum is stored for a negative value and the
// maximum for a positive one.
TConvertStatus StoreInteger(uint16_t destType, void* dest, Int128 value, bool ignoreConvertErrors);

// Decimal text of an integer: "-" before negative values, no leading zeros.
WideString IntegerText(Int128 value);

// Number text (trimmed: TrimNumberText) into the integer slot of `destType`,
// as a text column is read: a numeric literal, truncated toward zero
// (csFractionTruncated), within the type's range; else a failure status and,
// with IgnoreConvertErrors, the substitute value (StringNumberConverters.cpp).
TConvertStatus TextToInteger(uint16_t destType, WideStringView text, TConvertInfo& info);

// The decimal separator of number text written for `info`: that of its
// format settings, the process's when it has none.
char16_t TextDecimalSeparator(const TConvertInfo& info);
// Number text with `separator` is ASCII in the text type `destType`: the
// separator is, and 8-bit text's code page keeps ASCII digits as they are.
bool IsAsciiNumberText(uint16_t destType, char16_t separator);

// Hands number text to the copy step of the text type `destType`
// (CopyToAStr after conversion to the ANSI code page, CopyToWStr,
// CopyToExtAStr, CopyToExtWStr) with SourceLen -1 and offsets 0. SourceLen
// and DestLen of `info` are updated by the copy.
TConvertStatus CopyNumberText(uint16_t destType, TConvertInfo& info, WideStringView text);
// The same for number text already in the ANSI code page (dtAStr, dtExtAStr).
TConvertStatus CopyAnsiNumberText(uint16_t destType, TConvertInfo& info, const AnsiString& text);

// The same for text of a real or decimal number, whose too-long status is
// decided before the copy: csValueOverflow when the text has no decimal
// separator or its integer part does not fit DestLen, else
// csFractionTruncated (only decimals are lost). Answers that status when the
// text is too long, else the copy's.
TConvertStatus CopyDecimalText(uint16_t destType, TConvertInfo& info, WideStringView text, char16_t separator);

// ASCII decimal text (sign, digits, separator, decimals) written straight
// into a dtAStr or dtWStr destination from SourceOffset on (SQLGetData reads
// it in pieces), with its terminator. `wholeLength` is the length of what
// comes before the separator (all of it when there is none). Text longer than
// DestLen is csValueOverflow when whole digits are lost, else
// csStringTruncated; with IgnoreConvertErrors what fits is written either
// way. No room for the terminator (DestLen -1) is csStringTruncated, nothing
// written. SourceLen becomes the characters from SourceOffset on, DestLen those
// written.
TConvertStatus WriteDecimalText(uint16_t destType, TConvertInfo& info, std::string_view text, size_t wholeLength);

// The `length` bytes of a value's image into dtBytes, dtVarBytes,
// dtExtVarBytes or dtBlob. SourceLen of `info` is set to the length; the
// copy works on its own copy of DestLen, so the record's DestLen stays.
TConvertStatus CopyValueImage(uint16_t destType, TConvertInfo& info, const void* image, int64_t length);

// Sets the value of the variant object whose handle is in the Dest slot.
TConvertStatus StoreVariant(TConvertInfo& info, Variant value);

// The largest integer part of a dtBCD value (922,337,203,685,477.5807).
constexpr int64_t kBCDIntegerLimit = 922337203685477;

// A TBcd destination in a record buffer (the record's alignment is 1).
inline TBcd& BcdSlot(void* slot) { return *static_cast<TBcd*>(slot); }
inline const TBcd& BcdSlot(const void* slot) { return *static_cast<const TBcd*>(slot); }

// True when the record keeps the TBcd layout: at most 64 digits, no more
// places than digits, every digit 0 to 9.
bool IsValidBcd(const TBcd& value);
// The double nearest to a valid TBcd's value.
double BcdToDouble(const TBcd& value);

// The dtBCD rule of real values: beyond +-922,337,203,685,477 (NaN on the
// positive side) csValueOutOfRange, clamped with ignoreConvertErrors; more
// than four decimals csFractionTruncated (cut with ignoreConvertErrors;
// `currencyDigits` tolerates a remainder below 0.09 of the last place, as a
// currency's binary value carries); then the four-decimal scale check.
TConvertStatus RealToBCD(TConvertInfo& info, long double value, bool currencyDigits = false);
// The dtFMTBCD rule of real values: the value's 15-digit text as a TBcd
// (NaN, the infinities and values no TBcd holds are csValueOutOfRange, zero
// with ignoreConvertErrors), then fitted to DestLen and DestScale: decimals
// past DestScale are csFractionTruncated (cut), integer digits past the
// precision csValueOutOfRange; nothing is written on either without
// ignoreConvertErrors.
TConvertStatus RealToFMTBCD(TConvertInfo& info, long double value);

}  // namespace tarnell
