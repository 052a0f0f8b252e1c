// Converters of SQL_INTERVAL_STRUCT. The interval code of the structure (1
// to 13) is never read from the structure: it comes from SourceScale when
// the interval is the source and DestScale when it is the destination, and a
// structure written gets it as its interval_type. interval_sign 1 (SQL_TRUE)
// is negative, any other value positive.
#include <cmath>

#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"
#include "odbc/ODBCConvertSteps.h"
#include "odbc/ODBCDataConverters.h"
#include "odbc/ODBCIntervalFields.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

// The byte count handed to StructToBytes and StructFromBytes; it has to stay equal to the
// structure size asserted in ODBCIntervalFields.h.
constexpr int64_t kIntervalSize = 28;
constexpr uint32_t kMaxField = 4294967295u;

bool IsNegative(const SQL_INTERVAL_STRUCT& interval) { return interval.interval_sign == SQL_TRUE; }

SQL_INTERVAL_STRUCT SourceInterval(const TConvertInfo& info) { return LoadValue<SQL_INTERVAL_STRUCT>(info.Source); }

// The structure of a destination as it is (so a converter that writes
// nothing leaves every byte).
SQL_INTERVAL_STRUCT DestInterval(const TConvertInfo& info) { return LoadValue<SQL_INTERVAL_STRUCT>(info.Dest); }

// The fields of each code, as bits of one per unit (the fraction goes with
// the second).
enum : unsigned { uYear = 1, uMonth = 2, uDay = 4, uHour = 8, uMinute = 16, uSecond = 32 };
// Indexed directly by the interval code, so the order must follow the SQL_IS_ constants. Slot 0 is
// a filler because the codes start at 1. Code 12 (hour to second), for example, gives 8 + 16 + 32
// = 56.
constexpr unsigned kCodeUnits[14] = {0,
                                     uYear,
                                     uMonth,
                                     uDay,
                                     uHour,
                                     uMinute,
                                     uSecond,
                                     uYear | uMonth,
                                     uDay | uHour,
                                     uDay | uHour | uMinute,
                                     uDay | uHour | uMinute | uSecond,
                                     uHour | uMinute,
                                     uHour | uMinute | uSecond,
                                     uMinute | uSecond};

// The range check guards the table index. Any other code gives 0, which the callers see as having
// no unit at all.
unsigned UnitsOf(int32_t code) { return IsIntervalCode(code) ? kCodeUnits[code] : 0; }

// The fields of `units` kept, the others zero.
TIntervalFields KeepUnits(const TIntervalFields& f, unsigned units) {
  TIntervalFields kept;
  // Year and day share one slot, as do month and hour, so either bit keeps it. The slot itself
  // can't tell which unit it holds, so callers mask the bits first.
  if (units & (uYear | uDay)) kept.YearOrDay = f.YearOrDay;
  if (units & (uMonth | uHour)) kept.MonthOrHour = f.MonthOrHour;
  if (units & uMinute) kept.Minute = f.Minute;
  if (units & uSecond) {
    kept.Second = f.Second;
    kept.Fraction = f.Fraction;
  }
  return kept;
}

// A value that is no number of the code's unit: 0 and csInvalidDataMapping.
S IntervalMagnitude(const SQL_INTERVAL_STRUCT& interval, int32_t code, uint32_t& value, uint32_t& fraction) {
  // Both outputs are set before the check, because callers that ignore errors go on to use them
  // after a failure.
  value = fraction = 0;
  if (!IsSingleFieldIntervalCode(code)) return S::csInvalidDataMapping;
  TIntervalFields f = IntervalFieldsOf(interval);
  value = SingleField(f, code);
  // The fraction slot has a meaning for the second alone; for the other codes whatever it holds is
  // ignored.
  if (code == SQL_IS_SECOND) fraction = f.Fraction;
  return S::csSuccess;
}

// A formatting failure returns before the destination is touched, unless errors are ignored; then
// the text produced is still copied and both statuses are combined.
TConvertStatus FormatAndCopy(uint16_t destType, TConvertInfo& info) {
  S status;
  const WideString text =
      TSQLODBCDataConverters::FormatIntervalText(SourceInterval(info), info.SourceScale, info.DestLen, status);
  if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
  return MaxStatus(status, CopyNumberText(destType, info, text));
}

// Exact decimal text of a single-field interval's value.
WideString IntervalNumberText(const SQL_INTERVAL_STRUCT& interval, uint32_t value, uint32_t fraction) {
  WideString text = IntegerText(IsNegative(interval) ? -Int128(value) : Int128(value));
  if (fraction != 0) {
    // Adding one million and dropping the leading 1 keeps the zeros in front: 50000 becomes
    // 1050000 and then "050000". This relies on a fraction below one million.
    const std::string digits = std::to_string(uint64_t(fraction) + kIntervalFractionUnit).substr(1);
    text += u"." + W(digits);
  }
  return text;
}

// Builds the currency as a whole number of ten-thousandths, then leaves the destination's length
// and scale to CheckCurrencyScale.
S IntervalToBCDValue(TConvertInfo& info) {
  const SQL_INTERVAL_STRUCT interval = SourceInterval(info);
  uint32_t value, fraction;
  S status = IntervalMagnitude(interval, info.SourceScale, value, fraction);
  if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
  // The fraction is in millionths, so dividing by 100 gives ten-thousandths. 12 seconds with
  // fraction 345678 gives 120000 + 3456 = 123456, and the 78 left over is reported as a cut
  // fraction.
  Int128 raw = Int128(value) * 10000 + fraction / 100;
  if (fraction % 100 != 0) status = MaxStatus(status, S::csFractionTruncated);
  // An interval's 32-bit magnitude always fits the currency's integer part.
  static_assert(UINT32_MAX < kBCDIntegerLimit);
  // Checked a second time because the cut fraction may have been found after the first check.
  if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
  // The sign goes on after whole part and fraction are joined, so minus half a second becomes
  // -5000 although its whole part is 0.
  if (IsNegative(interval)) raw = -raw;
  return MaxStatus(status, TDataConverters::CheckCurrencyScale(info.Dest, info.DestLen, int64_t(raw), info.DestScale,
                                                               info.IgnoreConvertErrors));
}

// Goes through decimal text instead of a scaled integer, so the six fraction digits reach the TBcd
// before the destination's precision and scale are applied.
S IntervalToFMTBCDValue(TConvertInfo& info) {
  const SQL_INTERVAL_STRUCT interval = SourceInterval(info);
  uint32_t value, fraction;
  const S status = IntervalMagnitude(interval, info.SourceScale, value, fraction);
  if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
  TBcd bcd;
  TryReadBcdText(IntervalNumberText(interval, value, fraction), u'.', bcd);  // at most 17 digits: always read
  return MaxStatus(status, TDataConverters::CheckBcdPrecisionScale(bcd, BcdSlot(info.Dest), info.DestLen,
                                                                   info.DestScale, info.IgnoreConvertErrors));
}

S FromInterval(uint16_t destType, TConvertInfo& info) {
  const SQL_INTERVAL_STRUCT interval = SourceInterval(info);
  const int32_t code = info.SourceScale;
  // These types share one path through a whole int64_t, so a fraction of a second is cut for
  // dtNumeric as well. With errors ignored, half a second reads as 0 and becomes False.
  if (IsIntegerDataType(destType) || destType == dtBool || destType == dtBit || destType == dtNumeric) {
    int64_t value;
    const S status = TSQLODBCDataConverters::IntervalToInt64Value(interval, code, value);
    if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
    // True is -1 in 16 bits for dtBool but 1 in 8 bits for dtBit.
    if (destType == dtBool) return StoreUnlessFailed(info, status, int16_t(value != 0 ? -1 : 0));
    if (destType == dtBit) return StoreUnlessFailed(info, status, uint8_t(value != 0 ? 1 : 0));
    if (destType == dtNumeric) {
      SQL_NUMERIC_STRUCT n;
      const S scaled = TSQLODBCDataConverters::IntegerToNumericStruct(value, info.DestScale, n);
      return MaxStatus(status, StoreUnlessFailed(info, scaled, n));
    }
    return MaxStatus(status, StoreInteger(destType, info.Dest, value, info.IgnoreConvertErrors));
  }
  switch (destType) {
    case dtSingle: case dtFloat: case dtExtended: {
      double value;
      const S status = TSQLODBCDataConverters::IntervalToDoubleValue(interval, code, value);
      if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
      if (destType == dtSingle) StoreValue(info.Dest, RoundToSingle(value));
      else if (destType == dtExtended) StoreExtended(info.Dest, value);
      else StoreValue(info.Dest, value);
      return status;
    }
    case dtBCD: return IntervalToBCDValue(info);
    case dtFMTBCD: return IntervalToFMTBCDValue(info);
    case dtTime: case dtDateTime: {
      int32_t msecs;
      const S status = TSQLODBCDataConverters::IntervalToTimeOfDay(interval, code, msecs);
      if (destType == dtTime) return StoreUnlessFailed(info, status, msecs);
      // The date part is kDateDelta, the same day that TimeStampToInterval accepts as carrying no
      // date, so a time survives the way there and back.
      return StoreUnlessFailed(info, status, double(kDateDelta) * kMSecsPerDay + msecs);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructToBytes(destType, info, kIntervalSize);
    default: return FormatAndCopy(destType, info);
  }
}

// A whole number into the destination's single field through
// Int64ToSingleFieldInterval; `flag` decides whether a failure still writes.
S StoreWhole(TConvertInfo& info, Int128 value, bool flag) {
  // Starts from the destination's present contents: when the conversion is refused, `dest` stays
  // unchanged and the store below puts the same value back.
  SQL_INTERVAL_STRUCT dest = DestInterval(info);
  const S status = TSQLODBCDataConverters::Int64ToSingleFieldInterval(dest, info.DestScale, flag, value);
  StoreValue(info.Dest, dest);
  return status;
}

// A value read with a status of its own (a cut fraction, a value out of
// range) and then stored as a whole number.
S StoreReadWhole(TConvertInfo& info, S readStatus, Int128 value) {
  if (readStatus != S::csSuccess && !info.IgnoreConvertErrors) return readStatus;
  return MaxStatus(readStatus, StoreWhole(info, value, info.IgnoreConvertErrors));
}

// Numeric sources are reduced to a whole number with a read status and end up in a single field
// through StoreWhole. Times, bytes and text take paths of their own, since they can fill several
// fields.
S ToInterval(uint16_t sourceType, TConvertInfo& info) {
  switch (sourceType) {
    case dtInt64: case dtUInt64: return StoreWhole(info, LoadInteger(sourceType, info.Source), info.IgnoreConvertErrors);
    // A byte can't exceed a field, so the one possible failure is a destination code that isn't
    // single-field. Passing false then leaves the destination as it was, even when errors are
    // ignored.
    case dtBit: return StoreWhole(info, LoadValue<uint8_t>(info.Source), false);
    case dtNumeric: {
      int64_t value;
      const S status = TSQLODBCDataConverters::NumericToInt64Value(LoadValue<SQL_NUMERIC_STRUCT>(info.Source), value);
      return StoreReadWhole(info, status, value);
    }
    case dtSingle: case dtFloat: case dtExtended: {
      const long double value = LoadReal(sourceType, info.Source);
      // Written as a negated range test so that NaN, which fails every comparison, is caught too.
      // The upper bound is exclusive because 2^63 doesn't fit an int64_t. With errors ignored, 0
      // is stored.
      if (!(value >= -9223372036854775808.0L && value < 9223372036854775808.0L))
        return StoreReadWhole(info, S::csValueOutOfRange, 0);
      // Cuts toward zero, so -2.7 becomes -2 with csFractionTruncated. A value such as 1e12 passes
      // here and meets the field's 32-bit limit in StoreWhole.
      const long double whole = std::trunc(value);
      return StoreReadWhole(info, whole != value ? S::csFractionTruncated : S::csSuccess, Int128(whole));
    }
    case dtBCD: {
      // The currency counts ten-thousandths, and division cuts toward zero: -25000 leaves
      // remainder -5000 and gives -2 with a cut fraction.
      const auto raw = LoadValue<int64_t>(info.Source);
      return StoreReadWhole(info, raw % 10000 != 0 ? S::csFractionTruncated : S::csSuccess, raw / 10000);
    }
    case dtFMTBCD: {
      const TBcd& bcd = BcdSlot(info.Source);
      // Returns even when errors are ignored, because malformed digits give no value to store.
      if (!IsValidBcd(bcd)) return S::csInvalidNumericValue;
      bool fractionDropped;
      const int64_t value = BcdIntegerPart(bcd, fractionDropped);
      return StoreReadWhole(info, fractionDropped ? S::csFractionTruncated : S::csSuccess, value);
    }
    case dtTime: case dtDateTime: {
      TTimeStamp pair{LoadValue<int32_t>(info.Source), kDateDelta};
      S split = S::csSuccess;
      if (sourceType == dtDateTime) {
        split = SplitDateTime(LoadValue<double>(info.Source), pair);
      } else if (pair.Time < 0) {
        split = S::csInvalidDateTimeValue;
        pair.Time = 0;
      }
      if (split != S::csSuccess && !info.IgnoreConvertErrors) return split;
      SQL_INTERVAL_STRUCT dest = DestInterval(info);
      const S status = TSQLODBCDataConverters::TimeStampToInterval(pair.Date, pair.Time, dest, info.IgnoreConvertErrors,
                                                                   info.DestScale);
      StoreValue(info.Dest, dest);
      return MaxStatus(split, status);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructFromBytes(sourceType, info, kIntervalSize);
    default:
      if (IsStringDataType(sourceType)) {
        SQL_INTERVAL_STRUCT dest;
        const S status = TSQLODBCDataConverters::ParseIntervalText(ReadSourceText(sourceType, info), info.DestScale, dest);
        return StoreUnlessFailed(info, status, dest);
      }
      // The small integers and Booleans (True as 1), whose magnitude always fits.
      return StoreWhole(info, LoadInteger(sourceType, info.Source), false);
  }
}

}  // namespace

// The 32-bit magnitude is widened before it is negated, so the full range fits: 4294967295 becomes
// -4294967295. `value` is set on failure too, to 0.
TConvertStatus TSQLODBCDataConverters::IntervalToInt64Value(const SQL_INTERVAL_STRUCT& interval, int32_t code,
                                                            int64_t& value) {
  uint32_t magnitude, fraction;
  const S status = IntervalMagnitude(interval, code, magnitude, fraction);
  value = IsNegative(interval) ? -int64_t(magnitude) : int64_t(magnitude);
  // A cut fraction is reported only when the code was valid, so it can't hide
  // csInvalidDataMapping.
  return status == S::csSuccess && fraction != 0 ? S::csFractionTruncated : status;
}

TConvertStatus TSQLODBCDataConverters::IntervalToDoubleValue(const SQL_INTERVAL_STRUCT& interval, int32_t code,
                                                             double& value) {
  uint32_t magnitude, fraction;
  const S status = IntervalMagnitude(interval, code, magnitude, fraction);
  // 2 seconds with fraction 250000 gives 2.25. The sign follows after the sum, so it covers the
  // fraction as well.
  value = double(magnitude) + double(fraction) / kIntervalFractionUnit;
  if (IsNegative(interval)) value = -value;
  return status;
}

// `flag` true means write despite a failure: a magnitude too large is clamped to the field's
// maximum. With `flag` false, each failure returns before `dest` is changed.
TConvertStatus TSQLODBCDataConverters::Int64ToSingleFieldInterval(SQL_INTERVAL_STRUCT& dest, int32_t code, bool flag,
                                                                  Int128 value) {
  // Int128 leaves room to negate the lowest int64_t, whose magnitude is one more than int64_t can
  // hold.
  Int128 magnitude = value < 0 ? -value : value;
  S status = S::csSuccess;
  if (magnitude > kMaxField) {
    status = S::csValueOutOfRange;
    if (!flag) return status;
    magnitude = kMaxField;
  }
  TIntervalFields f;
  if (!IsSingleFieldIntervalCode(code)) {
    if (!flag) return S::csInvalidDataMapping;
    // Replaces an earlier csValueOutOfRange instead of being combined with it.
    status = S::csInvalidDataMapping;
  }
  // For a code that isn't single-field, SingleField falls to its default and the number lands in
  // the first slot.
  SetSingleField(f, code, uint32_t(magnitude));
  dest = SQL_INTERVAL_STRUCT{};
  dest.interval_type = SQLINTERVAL(code);
  dest.interval_sign = value < 0 ? SQL_TRUE : SQL_FALSE;
  SetIntervalFields(dest, f);
  return status;
}

// Neither the sign nor a day field takes part in the result: 2 days 3 hours gives 10800000, the
// same as 3 hours.
TConvertStatus TSQLODBCDataConverters::IntervalToTimeOfDay(const SQL_INTERVAL_STRUCT& interval, int32_t code,
                                                           int32_t& msecs) {
  msecs = 0;
  const unsigned units = UnitsOf(code);
  if ((units & (uHour | uMinute | uSecond)) == 0) return S::csInvalidDataMapping;
  const TIntervalFields f = KeepUnits(IntervalFieldsOf(interval), units & (uHour | uMinute | uSecond));
  // Intervals may hold larger leading fields, such as 30 hours, which are no time of day. These
  // limits also keep the result at 86399999 or less, within int32_t.
  if (f.MonthOrHour >= 24 || f.Minute >= 60 || f.Second >= 60 || f.Fraction >= kIntervalFractionUnit)
    return S::csInvalidDateTimeValue;
  // 1:02:03 with fraction 456789 gives 3723 seconds, then 3723456; digits below the millisecond
  // are cut without a status.
  msecs = int32_t(((f.MonthOrHour * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Fraction / 1000);
  return S::csSuccess;
}

TConvertStatus TSQLODBCDataConverters::TimeStampToInterval(int32_t day, int32_t msecs, SQL_INTERVAL_STRUCT& dest,
                                                           bool flag, int32_t code) {
  S status = S::csSuccess;
  // Day 0 and kDateDelta both stand for no date. Any other day would be lost in the interval,
  // hence csDataTruncated.
  if (day != 0 && day != kDateDelta) {
    if (!flag) return S::csDataTruncated;
    status = S::csDataTruncated;
  }
  // 3723456 splits into 1 hour, 2 minutes, 3 seconds and 456 milliseconds. A negative `msecs` must
  // not arrive here.
  const uint32_t hours = uint32_t(msecs / 3600000), minutes = uint32_t(msecs / 60000 % 60),
                 seconds = uint32_t(msecs / 1000 % 60), millis = uint32_t(msecs % 1000);
  const unsigned units = UnitsOf(code);
  TIntervalFields f;
  // Turns away the year, month, day and year-to-month codes and numbers that are no interval code.
  // With `flag` set, the fields then stay zero.
  if ((units & (uHour | uMinute | uSecond)) == 0 || (units & (uYear | uMonth)) != 0 || units == uDay) {
    if (!flag) return S::csInvalidDataMapping;
    status = S::csInvalidDataMapping;
  } else {
    // The time's parts the code has no field for must be zero (the day is
    // always zero; milliseconds are dropped where there is no second).
    const bool lost = (!(units & uHour) && hours != 0) || (!(units & uMinute) && minutes != 0) ||
                      (!(units & uSecond) && seconds != 0);
    if (lost) {
      if (!flag) return S::csValueOutOfRange;
      status = MaxStatus(status, S::csValueOutOfRange);
    }
    // Milliseconds become millionths, 456 to 456000. For minute to second, 1:02:03 loses its hour:
    // that is csValueOutOfRange, and with `flag` 2 minutes 3 seconds are kept.
    f = KeepUnits(TIntervalFields{0, hours, minutes, seconds, millis * 1000}, units);
  }
  dest = SQL_INTERVAL_STRUCT{};
  dest.interval_type = SQLINTERVAL(code);
  dest.interval_sign = SQL_FALSE;
  SetIntervalFields(dest, f);
  return status;
}

// Copies the units both codes share and never carries between units: 90 minutes into hour to
// minute stays 0 hours 90 minutes, and into hour alone is csInvalidDataMapping.
TConvertStatus TSQLODBCDataConverters::IntervalToInterval(TConvertInfo& info) {
  const SQL_INTERVAL_STRUCT source = SourceInterval(info);
  SQL_INTERVAL_STRUCT dest = DestInterval(info);
  const unsigned from = UnitsOf(info.SourceScale), to = UnitsOf(info.DestScale);
  const TIntervalFields f = IntervalFieldsOf(source);
  TIntervalFields result;
  S status = S::csSuccess;
  if ((from & to) == 0) {
    // No unit in common (or no interval code): nothing to convert.
    status = S::csInvalidDataMapping;
    if (!info.IgnoreConvertErrors) return status;
    // With errors ignored, a multi-field destination keeps its own fields, an invalid code gets
    // zeros, and a single field takes the source's same slot, so 5 years become 5 days.
    result = IntervalFieldsOf(dest);
    if (!IsIntervalCode(info.DestScale)) {
      result = TIntervalFields{};
    } else if (IsSingleFieldIntervalCode(info.DestScale)) {
      result = KeepUnits(f, to);
    }
  } else {
    // Fields the destination lacks must be zero; the fraction goes with the second unchecked.
    const TIntervalFields lost = KeepUnits(f, from & ~to);
    if (lost.YearOrDay || lost.MonthOrHour || lost.Minute || lost.Second) {
      status = S::csValueOutOfRange;
      if (!info.IgnoreConvertErrors) return status;
    }
    // Units the source lacks become zero. Masking with both codes matters because the slots are
    // shared between units.
    result = KeepUnits(f, from & to);
  }
  dest.interval_type = SQLINTERVAL(info.DestScale);
  // Copied as it stands, not reduced to SQL_TRUE or SQL_FALSE as in Int64ToSingleFieldInterval.
  dest.interval_sign = source.interval_sign;
  SetIntervalFields(dest, result);
  StoreValue(info.Dest, dest);
  return status;
}

KD_ODBC_INTERVAL_PARTNERS(KD_ODBC_FROM, KD_ODBC_DEFINE_FROM)
KD_ODBC_INTERVAL_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)

}  // namespace tarnell
