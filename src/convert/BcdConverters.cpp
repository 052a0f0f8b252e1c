// Converters whose source is dtBCD (a 64-bit integer holding the value x
// 10000, "raw") or dtFMTBCD (a TBcd). A TBcd that breaks its own layout
// (more than 64 digits, more places than digits, a digit nibble above 9) is
// csInvalidNumericValue for every destination but the byte images, which
// copy the record as it is.
#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "core/KdFunctions.h"

namespace tarnell {

namespace {

constexpr int64_t kBCDScale = 10000;

// Text of a raw dtBCD value: the integer part, then up to four decimals
// without trailing zeros.
WideString BCDText(int64_t raw, char16_t separator) {
  const int64_t whole = raw / kBCDScale;
  const int64_t rest = raw % kBCDScale;
  if (rest == 0) return IntegerText(whole);
  WideString decimals = IntegerText(kBCDScale + (rest < 0 ? -rest : rest)).substr(1);
  while (decimals.back() == u'0') decimals.pop_back();
  return (raw < 0 && whole == 0 ? u"-" : u"") + IntegerText(whole) + separator + decimals;
}

// The TBcd of a raw dtBCD value, laid out as the decimal text conversion
// lays out r / 10000: four places, five when the digit count is odd (the
// digits are packed in pairs), and leading zeros up to the places.
TBcd BCDToBcd(int64_t raw) {
  std::string digits = Utf16ToUtf8(IntegerText(raw < 0 ? -Int128(raw) : Int128(raw)));
  int places = 4;
  if (digits.size() % 2) {
    digits += '0';
    ++places;
  }
  if (int(digits.size()) < places) digits.insert(0, size_t(places) - digits.size(), '0');
  TBcd bcd;
  bcd.Precision = uint8_t(digits.size());
  bcd.SignSpecialPlaces = uint8_t(places | (raw < 0 ? TBcd::kNegative : 0));
  for (size_t i = 0; i < digits.size(); ++i) bcd.SetDigit(int(i), digits[i] - '0');
  return bcd;
}

// Whole numbers into integer types and Bool: a fraction is
// csFractionTruncated (nothing written without IgnoreConvertErrors), then
// the destination's range.
TConvertStatus WholeToInteger(uint16_t dest, Int128 whole, bool hasFraction, TConvertInfo& info) {
  const TConvertStatus fraction = hasFraction ? TConvertStatus::csFractionTruncated : TConvertStatus::csSuccess;
  if (hasFraction && !info.IgnoreConvertErrors) return fraction;
  if (dest == dtBool) {
    StoreValue<int16_t>(info.Dest, whole != 0 ? -1 : 0);
    return fraction;
  }
  const TConvertStatus range = StoreInteger(dest, info.Dest, whole, info.IgnoreConvertErrors);
  return hasFraction ? fraction : range;
}

TConvertStatus StoreReal(uint16_t dest, long double value, TConvertInfo& info) {
  switch (dest) {
    case dtSingle: StoreValue(info.Dest, RoundToSingle(value)); break;
    case dtFloat: StoreValue(info.Dest, RoundToDouble(value)); break;
    case dtExtended: StoreExtended(info.Dest, value); break;
    default: return StoreVariant(info, Variant(RoundToDouble(value)));  // dtVariant
  }
  return TConvertStatus::csSuccess;
}

TConvertStatus FromBCD(uint16_t dest, TConvertInfo& info) {
  const int64_t raw = LoadValue<int64_t>(info.Source);
  if (IsIntegerDataType(dest) || dest == dtBool) return WholeToInteger(dest, raw / kBCDScale, raw % kBCDScale != 0, info);
  if (IsStringDataType(dest)) {
    const char16_t separator = TextDecimalSeparator(info);
    return CopyDecimalText(dest, info, BCDText(raw, separator), separator);
  }
  if (IsByteImageDataType(dest)) return CopyValueImage(dest, info, info.Source, sizeof raw);
  switch (dest) {
    case dtBCD:
      return TDataConverters::CheckCurrencyScale(info.Dest, info.DestLen, raw, info.DestScale, info.IgnoreConvertErrors);
    case dtFMTBCD:
      return TDataConverters::CheckBcdPrecisionScale(BCDToBcd(raw), BcdSlot(info.Dest), info.DestLen, info.DestScale,
                                                     info.IgnoreConvertErrors);
    default: return StoreReal(dest, (long double)raw / kBCDScale, info);
  }
}

// The integer part of a valid TBcd; magnitudes past 10^30 count as 10^30,
// which lies beyond every integer type all the same.
Int128 BcdIntegerPart(const TBcd& bcd) {
  constexpr Int128 kCap = Int128(1000000000000000) * 1000000000000000;
  Int128 value = 0;
  for (int i = 0; i < bcd.Precision - bcd.Places(); ++i) value = std::min<Int128>(value * 10 + bcd.Digit(i), kCap);
  return bcd.IsNegative() ? -value : value;
}

// The decimal text of the value, given at least `sourceScale` decimals.
WideString FMTBCDText(const TBcd& bcd, int32_t sourceScale, char16_t separator) {
  std::string text = BcdToText(bcd, '.');
  if (sourceScale > 0) {
    size_t point = text.find('.');
    if (point == std::string::npos) {
      point = text.size();
      text += '.';
    }
    const size_t decimals = text.size() - point - 1;
    if (decimals < size_t(sourceScale)) text.append(size_t(sourceScale) - decimals, '0');
  }
  WideString wide(text.begin(), text.end());
  for (char16_t& c : wide)
    if (c == u'.') c = separator;
  return wide;
}

TConvertStatus FromFMTBCD(uint16_t dest, TConvertInfo& info) {
  if (IsByteImageDataType(dest)) return CopyValueImage(dest, info, info.Source, sizeof(TBcd));
  const TBcd& bcd = BcdSlot(info.Source);
  if (!IsValidBcd(bcd)) return TConvertStatus::csInvalidNumericValue;
  if (IsIntegerDataType(dest) || dest == dtBool) return WholeToInteger(dest, BcdIntegerPart(bcd), !BcdIsIntegral(bcd), info);
  if (IsStringDataType(dest)) {
    const char16_t separator = TextDecimalSeparator(info);
    return CopyDecimalText(dest, info, FMTBCDText(bcd, info.SourceScale, separator), separator);
  }
  switch (dest) {
    case dtBCD:
      return TDataConverters::BcdToCurrencyChecked(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    case dtFMTBCD:
      return TDataConverters::CheckBcdPrecisionScale(bcd, BcdSlot(info.Dest), info.DestLen, info.DestScale,
                                                     info.IgnoreConvertErrors);
    default: return StoreReal(dest, BcdToDouble(bcd), info);
  }
}

TConvertStatus FromDecimal(uint16_t source, uint16_t dest, TConvertInfo& info) {
  return source == dtBCD ? FromBCD(dest, info) : FromFMTBCD(dest, info);
}

}  // namespace

#define KD_DEFINE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return FromDecimal(dt##S, dt##D, info); }
KD_BCD_CONVERTERS(KD_DEFINE_CONVERTER)
#undef KD_DEFINE_CONVERTER

}  // namespace tarnell
