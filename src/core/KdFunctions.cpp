#include "core/KdFunctions.h"

#include <algorithm>

#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kKdFunctionsModule;
const TModuleInfo kKdFunctionsModule = {"KdFunctions", nullptr, nullptr};

int BcdSignificantDigitSpan(const TBcd& value) {
  const int precision = std::min<int>(value.Precision, TBcd::MaxPrecision);
  int first = -1, last = -1;
  for (int i = 0; i < precision; ++i) {
    if (value.Digit(i) == 0) continue;
    if (first < 0) first = i;
    last = i;
  }
  return first < 0 ? 0 : last - first + 1;
}

int BcdActualScale(const TBcd& value) {
  const int precision = std::min<int>(value.Precision, TBcd::MaxPrecision);
  const int places = std::min(value.Places(), precision);
  for (int scale = places; scale > 0; --scale)
    if (value.Digit(precision - places + scale - 1) != 0) return scale;
  return 0;
}

bool BcdIsIntegral(const TBcd& value) { return BcdActualScale(value) == 0; }

bool RescaleBcd(const TBcd& source, TBcd& dest, int precision, int scale) {
  if (precision > TBcd::MaxPrecision || precision < 1 || scale < 0 || scale > precision) return false;
  const int srcPrecision = std::min<int>(source.Precision, TBcd::MaxPrecision);
  const int srcPlaces = std::min(source.Places(), srcPrecision);
  const int srcInt = srcPrecision - srcPlaces;
  const int dstInt = precision - scale;
  TBcd result;
  result.Precision = static_cast<uint8_t>(precision);
  result.SignSpecialPlaces = static_cast<uint8_t>((source.SignSpecialPlaces & 0x80) | scale);
  bool exact = true;
  // Source digit i sits at position i - srcInt relative to the point; the
  // destination's digit j at j - dstInt. Walk the source and place or drop.
  for (int i = 0; i < srcPrecision; ++i) {
    const int j = i - srcInt + dstInt;
    const int d = source.Digit(i);
    if (j >= 0 && j < precision) {
      result.SetDigit(j, d);
    } else if (d != 0) {
      exact = false;
    }
  }
  dest = result;
  return exact;
}

}  // namespace tarnell
