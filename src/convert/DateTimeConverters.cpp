// Converters from dtDate, dtTime, dtDateTime and dtSQLTimeStamp (and the
// few from dtSQLTimeStampOffset, at the end). Each first
// brings its value to the pair form (day number, milliseconds); a value
// that is no date or time answers csInvalidDateTimeValue
// (csInvalidSQLTimeStampValue for a time stamp) and reads as 1899-12-30
// 00:00 where IgnoreConvertErrors asks for a substitute. Text is written
// by pattern (the mapping rule's Format, shortened to fit) or by the
// caller's settings; byte destinations receive the value's image.
#include <cstdio>
#include <cstdlib>

#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/KdVariant.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

const TFormatSettings& SettingsOf(const TConvertInfo& info) {
  return info.FormatSettingsPtr ? *info.FormatSettingsPtr : DefaultFormatSettings();
}

// The source as a pair. An invalid value answers its status and the pair
// of 1899-12-30 00:00.
S ReadPair(uint16_t type, const TConvertInfo& info, TTimeStamp& pair) {
  bool valid = true;
  switch (type) {
    case dtDate: {
      const auto date = LoadValue<int32_t>(info.Source);
      pair = TTimeStamp{0, date};
      valid = date > 0;
      break;
    }
    case dtTime: {
      const auto time = LoadValue<int32_t>(info.Source);
      pair = TTimeStamp{time, kDateDelta};
      valid = time >= 0;
      break;
    }
    case dtDateTime: valid = TrySplitMSecs(LoadValue<double>(info.Source), pair); break;
    default: {
      const auto stamp = LoadValue<TSQLTimeStamp>(info.Source);
      TSQLTimeStamp checked;
      if (TDataConverters::ValidateSQLTimeStamp(stamp, checked) != S::csSuccess || !TrySQLTimeStampToPair(stamp, pair)) {
        pair = kNullDatePair;
        return S::csInvalidSQLTimeStampValue;
      }
    }
  }
  if (valid) return S::csSuccess;
  pair = kNullDatePair;
  return S::csInvalidDateTimeValue;
}

// The source as a date-time (with its pair): a pair that is no calendar date
// (day 0, past 9999-12-31) is invalid too.
S ReadDateTime(uint16_t type, const TConvertInfo& info, TTimeStamp& pair, TDateTime& value) {
  S status = ReadPair(type, info, pair);
  if (status == S::csSuccess && !TryPairToDateTime(pair, value)) {
    status = S::csInvalidDateTimeValue;
    pair = kNullDatePair;
  }
  if (status != S::csSuccess) value = 0;
  return status;
}

// Writes `value` when the status allows: always on success or a substitute
// under IgnoreConvertErrors; a truncation only with IgnoreConvertErrors.
template <class T>
S StoreWhenAllowed(TConvertInfo& info, S status, T value) {
  if (status == S::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, value);
  return status;
}

S ToDate(uint16_t type, TConvertInfo& info) {
  TTimeStamp pair;
  S status = ReadPair(type, info, pair);
  if (status == S::csSuccess && pair.Time != 0) status = S::csDataTruncated;
  return StoreWhenAllowed(info, status, pair.Date);
}

S ToTime(uint16_t type, TConvertInfo& info) {
  TTimeStamp pair;
  S status = ReadPair(type, info, pair);
  if (status == S::csSuccess && pair.Date != 0 && pair.Date != kDateDelta) status = S::csDataTruncated;
  return StoreWhenAllowed(info, status, pair.Time);
}

S ToDateTime(uint16_t type, TConvertInfo& info) {
  TTimeStamp pair;
  const S status = ReadPair(type, info, pair);
  return StoreWhenAllowed(info, status, PairToMSecs(pair));
}

S ToSQLTimeStamp(uint16_t type, TConvertInfo& info) {
  TTimeStamp pair;
  TDateTime value;
  TSQLTimeStamp stamp = kNullSQLTimeStamp;
  const S status = ReadDateTime(type, info, pair, value);
  if (status == S::csSuccess) TryDateTimeToSQLTimeStamp(value, stamp);
  return StoreWhenAllowed(info, status, stamp);
}

S ToVariant(uint16_t type, TConvertInfo& info) {
  TTimeStamp pair;
  TDateTime value;
  const S status = ReadDateTime(type, info, pair, value);
  if (status == S::csSuccess || info.IgnoreConvertErrors) StoreVariant(info, Variant::FromDate(value));
  return status;
}

// The mapping rule's pattern fitted to `room` characters: a trailing
// "AM/PM", "AMPM" or "A/P" goes first, else trailing "z" digits (and then a
// trailing "."); blanks at the ends are dropped. A pattern that fits stays.
WideString FittedPattern(WideStringView pattern, int64_t room) {
  const int64_t n = int64_t(pattern.size());
  if (pattern.empty() || room >= n) return WideString(pattern);
  WideStringView cut = pattern;
  if (n > 5 && cut.ends_with(u"AM/PM")) {
    cut.remove_suffix(5);
  } else if (n > 4 && cut.ends_with(u"AMPM")) {
    cut.remove_suffix(4);
  } else if (n > 3 && cut.ends_with(u"A/P")) {
    cut.remove_suffix(3);
  } else {
    while (!cut.empty() && cut.back() == u'z' && room < int64_t(cut.size())) cut.remove_suffix(1);
    if (cut.ends_with(u'.')) cut.remove_suffix(1);
  }
  while (!cut.empty() && cut.front() == u' ') cut.remove_prefix(1);
  while (!cut.empty() && cut.back() == u' ') cut.remove_suffix(1);
  return WideString(cut);
}

// The first `scale` digits of `value` written with `width` digits, after ".".
WideString FractionText(uint32_t value, int width, int32_t scale) {
  if (scale <= 0) return {};
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*u", width, value);
  return u"." + W(std::string_view(digits).substr(0, size_t(scale)));
}

// The time 0 in the long time format, appended where the general form left
// the time of a midnight value out.
WideString MidnightText(const TFormatSettings& settings) {
  return u" " + FormatDateTimeText(settings.LongTimeFormat, TSQLTimeStamp{}, settings);
}

// A time stamp written field by field as it is, without the validity test.
WideString SQLTimeStampText(const TSQLTimeStamp& stamp, const TConvertInfo& info, const WideString& pattern) {
  const TFormatSettings& settings = SettingsOf(info);
  WideString text = FormatDateTimeText(pattern, stamp, settings);
  if (pattern.empty() && stamp.Hour == 0 && stamp.Minute == 0 && stamp.Second == 0 && stamp.Fractions == 0)
    text += MidnightText(settings);
  return text + FractionText(stamp.Fractions, 9, info.SourceScale);
}

// The copy of date or time text; a text too long for the room overflows.
S CopyDateTimeText(uint16_t destType, TConvertInfo& info, S status, WideStringView text) {
  const S copied = CopyNumberText(destType, info, text);
  if (status != S::csSuccess) return status;
  return copied == S::csStringTruncated ? S::csValueOverflow : copied;
}

S ToText(uint16_t type, uint16_t destType, TConvertInfo& info) {
  const TFormatSettings& settings = SettingsOf(info);
  const WideString pattern = FittedPattern(info.Format, info.DestLen);
  S status = S::csSuccess;
  WideString text;
  if (type == dtSQLTimeStamp) {
    text = SQLTimeStampText(LoadValue<TSQLTimeStamp>(info.Source), info, pattern);
  } else {
    TTimeStamp pair;
    TDateTime value;
    TSQLTimeStamp stamp;
    status = ReadDateTime(type, info, pair, value);
    if (status == S::csSuccess && TryDateTimeToSQLTimeStamp(value, stamp)) {
      if (!pattern.empty()) {
        text = FormatDateTimeText(pattern, stamp, DefaultFormatSettings());
      } else if (type == dtDate) {
        text = FormatDateTimeText(settings.ShortDateFormat, stamp, settings);
      } else if (type == dtTime) {
        text = FormatDateTimeText(settings.LongTimeFormat, stamp, settings);
      } else {
        text = FormatDateTimeText(u"", stamp, settings);
        if (pair.Time == 0) text += MidnightText(settings);
      }
      if (type == dtDateTime) text += FractionText(uint32_t(pair.Time % 1000), 3, info.SourceScale);
    }
  }
  return CopyDateTimeText(destType, info, status, text);
}

S ToByteImage(uint16_t type, uint16_t destType, TConvertInfo& info) {
  const int64_t size = type == dtSQLTimeStamp ? int64_t(sizeof(TSQLTimeStamp)) : type == dtDateTime ? 8 : 4;
  return CopyValueImage(destType, info, info.Source, size);
}

S DateTimeSourceTo(uint16_t type, uint16_t destType, TConvertInfo& info) {
  switch (destType) {
    case dtDate: return ToDate(type, info);
    case dtTime: return ToTime(type, info);
    case dtDateTime: return ToDateTime(type, info);
    case dtSQLTimeStamp: return ToSQLTimeStamp(type, info);
    case dtVariant: return ToVariant(type, info);
    case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr: return ToText(type, destType, info);
    default: return ToByteImage(type, destType, info);
  }
}

// A time stamp with offset holds the time at its offset. The time stamp
// gets the UTC time of the instant; text is the time at the offset followed
// by the offset (" +05:30", as the server writes it); bytes get the
// 20-byte image (the layout of SQL_SS_TIMESTAMPOFFSET_STRUCT).
S TimeStampOffsetTo(uint16_t destType, TConvertInfo& info) {
  const auto stamp = LoadValue<TSQLTimeStampOffset>(info.Source);
  switch (destType) {
    case dtSQLTimeStamp: {
      TSQLTimeStampOffset utc;
      SQLTimeStampOffsetToUtc(stamp, utc);
      return StoreWhenAllowed(
          info, S::csSuccess,
          TSQLTimeStamp{utc.Year, utc.Month, utc.Day, utc.Hour, utc.Minute, utc.Second, utc.Fractions});
    }
    case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr: {
      const TSQLTimeStamp local{stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second,
                                stamp.Fractions};
      const int minutes = std::abs(stamp.TimeZoneHour * 60 + stamp.TimeZoneMinute);
      char offset[8];
      std::snprintf(offset, sizeof offset, " %c%02d:%02d", stamp.TimeZoneHour < 0 || stamp.TimeZoneMinute < 0 ? '-' : '+',
                    minutes / 60 % 100, minutes % 60);
      const WideString pattern = FittedPattern(info.Format, info.DestLen);
      return CopyDateTimeText(destType, info, S::csSuccess, SQLTimeStampText(local, info, pattern) + W(offset));
    }
    default: return CopyValueImage(destType, info, info.Source, int64_t(sizeof(TSQLTimeStampOffset)));
  }
}

}  // namespace

#define KD_DEFINE_DATETIME_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return DateTimeSourceTo(dt##S, dt##D, info); }
KD_DATETIME_CONVERTERS(KD_DEFINE_DATETIME_CONVERTER)
#undef KD_DEFINE_DATETIME_CONVERTER

#define KD_DEFINE_OFFSET_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return TimeStampOffsetTo(dt##D, info); }
KD_TIMESTAMP_OFFSET_CONVERTERS(KD_DEFINE_OFFSET_CONVERTER)
#undef KD_DEFINE_OFFSET_CONVERTER

TConvertStatus TDataConverters::SQLTimeStampToSQLTimeStampOffset(TConvertInfo& info) {
  TSQLTimeStamp stamp;
  const S status = ValidateSQLTimeStamp(LoadValue<TSQLTimeStamp>(info.Source), stamp);
  return StoreWhenAllowed(info, status,
                          TSQLTimeStampOffset{stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute,
                                              stamp.Second, stamp.Fractions, 0, 0});
}

TConvertStatus TDataConverters::NoTimeStampOffsetPut(TConvertInfo&) { return S::csInvalidDataMapping; }

}  // namespace tarnell
