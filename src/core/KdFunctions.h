// Common functions: exact-decimal digit counting and rescaling.
#pragma once

#include "core/Bcd.h"

namespace tarnell {

// Digit positions from the first to the last non-zero digit, both included (0 for zero).
int BcdSignificantDigitSpan(const TBcd& value);
// Decimal places up to and including the last non-zero one.
int BcdActualScale(const TBcd& value);
// True when every decimal digit is 0.
bool BcdIsIntegral(const TBcd& value);
// The same value laid out with `precision` digits of which `scale` follow
// the point (the point stays in place). Digits that no longer fit are dropped
// without rounding; answers false when a dropped digit was not 0. Precision
// above 64 (or below 1, or a scale outside 0..precision) answers false and
// leaves dest alone. The sign stays, the special flag is cleared.
bool RescaleBcd(const TBcd& source, TBcd& dest, int precision, int scale);

}  // namespace tarnell
