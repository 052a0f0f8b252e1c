// Converters whose source is dtSingle, dtFloat (which also serves dtCurrency)
// or dtExtended, and CurrencyToBCD. Every computation but text runs on the
// value as an extended real; a comparison with NaN is false.
#include <cmath>

#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"

namespace tarnell {

namespace {

int64_t RealImageSize(uint16_t type) {
  switch (type) {
    case dtSingle: return 4;
    case dtExtended: return kExtendedSize;
    default: return 8;
  }
}

// A real as text: a single or a double (currency too) as the shortest text
// that reads back as the same value of its own type, so that text loses
// nothing; an extended, which no server column holds, in the general form.
WideString RealText(uint16_t source, const void* slot, long double value, char16_t separator) {
  switch (source) {
    case dtSingle: return ShortestRealText(LoadValue<float>(slot), separator);
    case dtExtended: return FloatToGeneralText(value, separator);
    default: return ShortestRealText(LoadValue<double>(slot), separator);
  }
}

// Truncated toward zero into an integer type: outside the 64-bit range (or
// NaN) the value counts as 0 and csValueOutOfRange; a fraction is
// csFractionTruncated; then the destination's own range.
TConvertStatus RealToInteger(uint16_t dest, long double value, TConvertInfo& info) {
  const long double whole = std::trunc(value);
  const TConvertStatus fraction =
      whole != value ? TConvertStatus::csFractionTruncated : TConvertStatus::csSuccess;
  if (dest == dtUInt64) {
    constexpr long double kMax = 18446744073709551615.0L;  // exact in extended
    const bool inRange = value >= 0 && value <= kMax;
    const TConvertStatus status = inRange ? fraction : TConvertStatus::csValueOutOfRange;
    if (status == TConvertStatus::csSuccess || info.IgnoreConvertErrors)
      StoreValue<uint64_t>(info.Dest, inRange ? uint64_t(whole) : 0);
    return status;
  }
  const bool inRange = value >= -9223372036854775808.0L && value <= 9223372036854775807.0L;
  const TConvertStatus status = inRange ? fraction : TConvertStatus::csValueOutOfRange;
  if (status != TConvertStatus::csSuccess && !info.IgnoreConvertErrors) return status;
  const Int128 v = inRange ? Int128(whole) : 0;
  const TConvertStatus range = StoreInteger(dest, info.Dest, v, info.IgnoreConvertErrors);
  return status != TConvertStatus::csSuccess ? status : range;
}

TConvertStatus FromReal(uint16_t source, uint16_t dest, TConvertInfo& info) {
  const long double value = LoadReal(source, info.Source);
  if (IsIntegerDataType(dest)) return RealToInteger(dest, value, info);
  if (IsStringDataType(dest)) {
    const char16_t separator = TextDecimalSeparator(info);
    return CopyDecimalText(dest, info, RealText(source, info.Source, value, separator), separator);
  }
  if (IsByteImageDataType(dest)) return CopyValueImage(dest, info, info.Source, RealImageSize(source));
  switch (dest) {
    case dtBool: StoreValue<int16_t>(info.Dest, value == 0 || std::isnan(value) ? 0 : -1); break;
    case dtSingle: return StoreSingleChecked(info, value, RoundToSingle(value));
    case dtFloat: StoreValue(info.Dest, RoundToDouble(value)); break;
    case dtExtended: StoreExtended(info.Dest, value); break;
    case dtBCD: return RealToBCD(info, value, source == dtCurrency);
    case dtFMTBCD: return RealToFMTBCD(info, value);
    case dtVariant: return StoreVariant(info, Variant(RoundToDouble(value)));
    default: KD_ASSERT(false, "No such real converter");
  }
  return TConvertStatus::csSuccess;
}

}  // namespace

#define KD_DEFINE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return FromReal(dt##S, dt##D, info); }
KD_FLOAT_CONVERTERS(KD_DEFINE_CONVERTER)
#undef KD_DEFINE_CONVERTER

}  // namespace tarnell
