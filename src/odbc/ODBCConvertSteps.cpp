/*
 * Splits millisecond date-times into a day and a time of day, copies structures to and from byte
 * strings, and cuts decimals down to 64-bit integers. Bad dates and lengths come back as a status,
 * while an integer part out of range raises an exception.
 */
#include "odbc/ODBCConvertSteps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert/NumberSteps.h"
#include "convert/ValueSteps.h"
#include "core/KdExceptions.h"

namespace tarnell {

TConvertStatus SplitDateTime(double msecs, TTimeStamp& pair) {
  pair = TTimeStamp{0, kDateDelta};
  if (!std::isfinite(msecs)) return TConvertStatus::csInvalidDateTimeValue;
  // Rounding comes before the split so that the time of day stays below a full day: 86399999.6
  // becomes day 1 at 0, not day 0 at 86400000.
  const double rounded = std::round(msecs);
  const double day = std::floor(rounded / kMSecsPerDay);
  if (day < 0 || day > kMaxDateNumber) return TConvertStatus::csInvalidDateTimeValue;
  pair = TTimeStamp{int32_t(rounded - day * kMSecsPerDay), int32_t(day)};
  return TConvertStatus::csSuccess;
}

TConvertStatus StructFromBytes(uint16_t sourceType, TConvertInfo& info, int64_t size) {
  const TByteSource source = ByteSourceOf(sourceType, info);
  if (source.Length == size) {
    std::memcpy(info.Dest, source.Data, size_t(size));
    return TConvertStatus::csSuccess;
  }
  if (info.IgnoreConvertErrors) std::memcpy(info.Dest, source.Data, size_t(std::min(source.Length, size)));
  return TConvertStatus::csInvalidBinaryValue;
}

TConvertStatus StructToBytes(uint16_t destType, TConvertInfo& info, int64_t size) {
  info.SourceLen = size;
  return CopyBytesToByteType(destType, info, info.Source);
}

int64_t BcdIntegerPart(const TBcd& value, bool& fractionDropped) {
  const DecimalNumeral numeral = BcdToNumeral(value);
  // A negative Point means zeros directly after the decimal point, so the integer part is empty
  // and the result is 0.
  const size_t point = size_t(std::max(numeral.Point, 0));
  fractionDropped = numeral.Digits.find_first_not_of('0', point) != std::string::npos;
  Int128 result = 0;
  bool inRange = point <= 19;
  // Places past the stored digits count as zeros: digits "12" with Point 4 give 1200. Nineteen
  // digits can exceed 64 bits, hence the 128-bit sum and the range check after the sign, which
  // lets INT64_MIN through.
  for (size_t i = 0; inRange && i < point; ++i) result = result * 10 + (i < numeral.Digits.size() ? numeral.Digits[i] - '0' : 0);
  if (numeral.Negative) result = -result;
  if (!inRange || result < INT64_MIN || result > INT64_MAX)
    throw EConvertError(u"'" + Utf8ToUtf16(BcdToText(value)) + u"' is not a valid Int64 value");
  return int64_t(result);
}

}  // namespace tarnell
