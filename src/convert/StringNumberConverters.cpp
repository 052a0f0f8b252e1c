// Converters from text (dtAStr, dtWStr, dtExtAStr, dtExtWStr) to the number
// and Boolean types. The text is trimmed of control characters and blanks at
// both ends and read with the process's decimal separator; the real and
// decimal destinations first take a ',' or '.' as that separator, so both
// marks read alike under any locale. A bad text is a status, never an error.
#include <cmath>

#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"

namespace tarnell {

namespace {

char16_t ProcessDecimalSeparator() { return DefaultFormatSettings().DecimalSeparator; }

// Integer text first, else decimal number text truncated toward zero within
// the 64-bit range of the reading (unsigned for dtUInt64).
TConvertStatus ReadWhole(uint16_t dest, WideStringView text, Int128& value) {
  // Int128 holds both the signed and the unsigned 64-bit range, so one result type serves every
  // destination. Narrower types, unsigned ones included, are read as signed 64-bit here and
  // checked against their own range in TextToInteger.
  if (dest == dtUInt64) {
    uint64_t u;
    if (TryReadUInt64Text(text, u)) {
      value = u;
      return TConvertStatus::csSuccess;
    }
  } else if (int64_t s; TryReadInt64Text(text, s)) {
    value = s;
    return TConvertStatus::csSuccess;
  }
  // The value stays 0 when the text is no number or is out of range, which is what a caller
  // ignoring errors goes on to store.
  value = 0;
  TDecimalNumber number;
  if (!TryReadDecimalText(text, ProcessDecimalSeparator(), number)) return TConvertStatus::csInvalidIntegerValue;
  const long double x = number.Extended();
  const bool inRange = dest == dtUInt64 ? x >= 0 && x <= 18446744073709551615.0L
                                        : x >= -9223372036854775808.0L && x <= 9223372036854775807.0L;
  if (!inRange) return TConvertStatus::csValueOutOfRange;
  // "12.7" gives 12 with csFractionTruncated, and "-12.7" gives -12 for a signed reading. "12.0"
  // has no fraction to lose and succeeds.
  const long double whole = std::trunc(x);
  value = Int128(whole);
  return whole != x ? TConvertStatus::csFractionTruncated : TConvertStatus::csSuccess;
}

void StoreZero(uint16_t dest, void* slot) {
  switch (dest) {
    case dtSingle: StoreValue(slot, 0.0f); break;
    case dtFloat: StoreValue(slot, 0.0); break;
    default: StoreExtended(slot, 0.0L); break;
  }
}

// Single, Float, Extended: each rounds once from the text's exact value.
TConvertStatus TextToReal(uint16_t dest, WideStringView text, TConvertInfo& info) {
  // Bad text leaves the destination untouched unless errors are ignored; then a zero of the
  // destination's own width is stored and the status is still returned.
  TDecimalNumber number;
  if (!TryReadDecimalText(text, ProcessDecimalSeparator(), number)) {
    if (info.IgnoreConvertErrors) StoreZero(dest, info.Dest);
    return TConvertStatus::csInvalidNumericValue;
  }
  switch (dest) {
    // Only dtSingle can still report a problem once the text has been read: the check gets the
    // wider value beside the rounded one.
    case dtSingle: return StoreSingleChecked(info, number.Extended(), number.Single());
    case dtFloat: StoreValue(info.Dest, number.Double()); break;
    default: StoreExtended(info.Dest, number.Extended()); break;
  }
  return TConvertStatus::csSuccess;
}

// The two decimal types differ in storage: dtBCD is a 64-bit integer slot, so its zero is written
// directly, while dtFMTBCD holds a TBcd. The bcd variable is used only when valid is true.
TConvertStatus TextToDecimal(uint16_t dest, WideStringView text, TConvertInfo& info) {
  TBcd bcd;
  const bool valid = TryReadBcdText(text, ProcessDecimalSeparator(), bcd);
  constexpr TConvertStatus kInvalid = TConvertStatus::csInvalidNumericValue;
  if (dest == dtBCD) {
    if (valid)
      return TDataConverters::BcdToCurrencyChecked(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    if (info.IgnoreConvertErrors) StoreValue<int64_t>(info.Dest, 0);
    return kInvalid;
  }
  if (!valid && !info.IgnoreConvertErrors) return kInvalid;
  // With errors ignored, bad text sends a zero through the same precision and scale step as a real
  // value, so the slot is filled in the same way. The status for bad text is then merged with that
  // of the fit.
  const TConvertStatus fit = TDataConverters::CheckBcdPrecisionScale(valid ? bcd : ZeroBcd(), BcdSlot(info.Dest),
                                                                     info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  return valid ? fit : MaxStatus(fit, kInvalid);
}

// The word must be given in lower case, as only the text is folded. Folding covers just A to Z, by
// adding 32 ('T' 84 becomes 't' 116), and so does not depend on the locale.
bool EqualsAsciiNoCase(WideStringView text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? char16_t(text[i] + 32) : text[i];
    if (c != char16_t(word[i])) return false;
  }
  return true;
}

// A number is tried first: "0" and "0.0" are false, "2" and "-1" true. Only text that is no number
// is compared with the two words.
TConvertStatus TextToBool(WideStringView text, TConvertInfo& info) {
  bool value;
  if (TDecimalNumber number; TryReadDecimalText(text, ProcessDecimalSeparator(), number)) {
    value = number.Extended() != 0;
  } else if (EqualsAsciiNoCase(text, "true") || EqualsAsciiNoCase(text, "false")) {
    // Only the two words get here, so the length tells them apart: "true" has 4 characters,
    // "false" 5.
    value = text.size() == 4;
  } else {
    if (info.IgnoreConvertErrors) StoreValue<int16_t>(info.Dest, 0);
    return TConvertStatus::csInvalidBooleanValue;
  }
  // True is stored as a 16-bit -1, with all bits set, not as 1.
  StoreValue<int16_t>(info.Dest, value ? -1 : 0);
  return TConvertStatus::csSuccess;
}

// Integer and Boolean destinations branch off before ChangeDecimalSeparator, so their text is read
// with the process's separator alone. The change works on the text in place and therefore has to
// come before the trimming for the remaining types.
TConvertStatus FromText(uint16_t source, uint16_t dest, TConvertInfo& info) {
  WideString text = ReadSourceText(source, info);
  if (IsIntegerDataType(dest)) return TextToInteger(dest, TrimNumberText(text), info);
  if (dest == dtBool) return TextToBool(TrimNumberText(text), info);
  TDataConverters::ChangeDecimalSeparator(text);
  if (dest == dtBCD || dest == dtFMTBCD) return TextToDecimal(dest, TrimNumberText(text), info);
  return TextToReal(dest, TrimNumberText(text), info);
}

}  // namespace

// Works in two stages: ReadWhole gets a 64-bit value, then a range check narrows and stores it.
// The text must already be trimmed, as FromText does.
TConvertStatus TextToInteger(uint16_t dest, WideStringView text, TConvertInfo& info) {
  Int128 value;
  const TConvertStatus stage = ReadWhole(dest, text, value);
  // A dropped fraction counts as an error too: without IgnoreConvertErrors, "12.7" returns
  // csFractionTruncated and nothing is stored.
  if (stage != TConvertStatus::csSuccess && !info.IgnoreConvertErrors) return stage;
  if (dest == dtInt64 || dest == dtUInt64) {
    StoreInteger(dest, info.Dest, value, true);  // always within the reading's range
    return stage;
  }
  // No value is lost in this cast, since only the dtUInt64 reading can exceed the signed range and
  // it has returned above.
  const int64_t v = int64_t(value);
  const bool ignore = info.IgnoreConvertErrors;
  TConvertStatus range;
  switch (dest) {
    case dtInt8: range = TDataConverters::CheckInt8Range(info.Dest, ignore, v); break;
    case dtUInt8: range = TDataConverters::CheckUInt8Range(info.Dest, ignore, v); break;
    case dtInt16: range = TDataConverters::CheckInt16Range(info.Dest, ignore, v); break;
    case dtUInt16: range = TDataConverters::CheckUInt16Range(info.Dest, ignore, v); break;
    case dtInt32: range = TDataConverters::CheckInt32Range(info.Dest, ignore, v); break;
    default: range = TDataConverters::CheckUInt32Range(info.Dest, ignore, v); break;  // dtUInt32
  }
  // Both stages can have something to report: "300.5" into dtUInt8 with errors ignored loses its
  // fraction in the first and exceeds 255 in the second.
  return MaxStatus(range, stage);
}

// Each pair of the list becomes one member function; AStr with Int32 gives AStrToInt32, which
// calls FromText with dtAStr and dtInt32. The list's names must therefore match the dt constants.
#define KD_DEFINE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return FromText(dt##S, dt##D, info); }
KD_STRING_NUMBER_CONVERTERS(KD_DEFINE_CONVERTER)
#undef KD_DEFINE_CONVERTER

}  // namespace tarnell
