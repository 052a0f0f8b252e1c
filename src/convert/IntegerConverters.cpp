// Converters whose source is one of the eight integer types or Bool. A
// Boolean source reads as 1 or 0 and then follows the integer rules, except
// for its byte image (01 00 or 00 00) and its variant kind.
#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"

namespace tarnell {

namespace {

// Bytes of the value itself; an 8-bit value's slot is wider.
int64_t ImageSize(uint16_t type) {
  switch (type) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: return 4;
    default: return 8;
  }
}

// The casts choose the kind of the variant, so it follows the source type and not the size of the
// value: a dtInt64 holding 5 still gives a 64-bit variant.
Variant IntegerVariant(uint16_t type, Int128 value) {
  switch (type) {
    case dtInt8: return Variant(int8_t(value));
    case dtUInt8: return Variant(uint8_t(value));
    case dtInt16: return Variant(int16_t(value));
    case dtUInt16: return Variant(uint16_t(value));
    case dtInt32: return Variant(int32_t(value));
    case dtUInt32: return Variant(uint32_t(value));
    case dtInt64: return Variant(int64_t(value));
    case dtUInt64: return Variant(uint64_t(value));
    default: return Variant(value != 0);  // dtBool
  }
}

// The value x 10000 when the integer part fits dtBCD, else saturated.
TConvertStatus IntegerToBCD(TConvertInfo& info, Int128 value) {
  TConvertStatus status = TConvertStatus::csSuccess;
  // The product of a 64-bit value and 10000 fits 128 bits with room to spare, so it may be formed
  // before the range test. The narrowing to int64_t below relies on that test having returned or
  // saturated first.
  Int128 raw = value * 10000;
  if (value > kBCDIntegerLimit || value < -kBCDIntegerLimit) {
    status = TConvertStatus::csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    raw = Int128(value < 0 ? -kBCDIntegerLimit : kBCDIntegerLimit) * 10000;
  }
  const TConvertStatus scale = TDataConverters::CheckCurrencyScale(info.Dest, info.DestLen, int64_t(raw),
                                                                   info.DestScale, info.IgnoreConvertErrors);
  // A value out of range keeps that status even when the scale check, run on the saturated value,
  // reports something of its own.
  return status != TConvertStatus::csSuccess ? status : scale;
}

// Goes through decimal text to build the TBcd, then leaves precision and scale to the shared
// check. Integer text has no decimal separator, so the fixed point passed here does not depend on
// any settings.
TConvertStatus IntegerToFMTBCD(TConvertInfo& info, Int128 value) {
  TBcd bcd;
  TryReadBcdText(IntegerText(value), u'.', bcd);  // at most 20 digits: always read
  return TDataConverters::CheckBcdPrecisionScale(bcd, BcdSlot(info.Dest), info.DestLen, info.DestScale,
                                                 info.IgnoreConvertErrors);
}

TConvertStatus FromInteger(uint16_t source, uint16_t dest, TConvertInfo& info) {
  const Int128 value = LoadInteger(source, info.Source);
  if (IsIntegerDataType(dest)) return StoreInteger(dest, info.Dest, value, info.IgnoreConvertErrors);
  if (IsStringDataType(dest)) {
    const TConvertStatus status = CopyNumberText(dest, info, IntegerText(value));
    // Digits cut from a number leave a different number, 12345 in three characters reading as 123,
    // so a cut is reported as an overflow and not as shortened text.
    return status == TConvertStatus::csStringTruncated ? TConvertStatus::csValueOverflow : status;
  }
  if (IsByteImageDataType(dest)) {
    if (source != dtBool) return CopyValueImage(dest, info, info.Source, ImageSize(source));
    // The image is built from the value and not copied from the slot, because a true dtBool may be
    // stored as -1, as the dtBool case below does, and its bytes would be FF FF.
    const int16_t normalised = value != 0 ? 1 : 0;
    return CopyValueImage(dest, info, &normalised, sizeof normalised);
  }
  switch (dest) {
    case dtBool: StoreValue<int16_t>(info.Dest, value != 0 ? -1 : 0); break;
    // Rounding to a real is not reported: 16777217 has no exact single, yet the status stays
    // csSuccess.
    case dtSingle: StoreValue(info.Dest, RoundToSingle((long double)value)); break;
    case dtFloat: StoreValue(info.Dest, RoundToDouble((long double)value)); break;
    case dtExtended: StoreExtended(info.Dest, (long double)value); break;
    case dtBCD: return IntegerToBCD(info, value);
    case dtFMTBCD: return IntegerToFMTBCD(info, value);
    case dtVariant: return StoreVariant(info, IntegerVariant(source, value));
    default: KD_ASSERT(false, "No such integer converter");
  }
  return TConvertStatus::csSuccess;
}

}  // namespace

// Each pair in the list becomes one member that passes its two type codes on; Int8 with BCD would
// give Int8ToBCD calling FromInteger with dtInt8 and dtBCD. A destination added to the list needs
// a branch in FromInteger, or it ends in the assertion.
#define KD_DEFINE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return FromInteger(dt##S, dt##D, info); }
KD_INTEGER_CONVERTERS(KD_DEFINE_CONVERTER)
#undef KD_DEFINE_CONVERTER

}  // namespace tarnell
