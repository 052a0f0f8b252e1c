// Converters of SQL_DATE_STRUCT, SQL_TIME_STRUCT and SQLGUID. Dates travel
// as day numbers (0001-01-01 is day 1, day zero is 1899-12-30) and times as
// milliseconds since midnight, as the internal types hold them. A structure
// that is no date or time is csInvalidDateTimeValue in every conversion, also
// where IgnoreConvertErrors writes day zero or midnight in its place.
#include <cstring>

#include "convert/DateTimeText.h"
#include "convert/NumberSteps.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/KdCodePage.h"
#include "core/KdFunctions.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConvertSteps.h"
#include "odbc/ODBCDataConverters.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

constexpr int64_t kDateStructSize = 6;
constexpr int64_t kGuidSize = 16;

const TFormatSettings& SettingsOf(const TConvertInfo& info) {
  return info.FormatSettingsPtr ? *info.FormatSettingsPtr : DefaultFormatSettings();
}

// Raises the conversion error of a day number that is no date.
void CheckDayNumber(int32_t day) { CheckedTimeStampToDateTime(TTimeStamp{0, day}); }

// All zero is day zero; anything else must be a calendar date.
S ReadODBCDate(const SQL_DATE_STRUCT& date, int32_t& day) {
  day = kDateDelta;
  if (date.year == 0 && date.month == 0 && date.day == 0) return S::csSuccess;
  TDateTime value;
  if (!TryMakeDate(date.year, date.month, date.day, value)) return S::csInvalidDateTimeValue;
  day = int32_t(value) + kDateDelta;
  return S::csSuccess;
}

// Hour below 24, minute and second below 60; anything else is no time.
S ReadODBCTime(const SQL_TIME_STRUCT& time, int32_t& msecs) {
  msecs = 0;
  if (time.hour >= 24 || time.minute >= 60 || time.second >= 60) return S::csInvalidDateTimeValue;
  msecs = ((time.hour * 60 + time.minute) * 60 + time.second) * 1000;
  return S::csSuccess;
}

// Day zero for a day number past the calendar.
SQL_DATE_STRUCT DayToODBCDate(int32_t day, S& status) {
  TDateTimeParts parts;
  if (!TryDecodeDateTime(double(day) - kDateDelta, parts)) {
    status = MaxStatus(status, S::csInvalidDateTimeValue);
    return SQL_DATE_STRUCT{1899, 12, 30};
  }
  return SQL_DATE_STRUCT{SQLSMALLINT(parts.Year), SQLUSMALLINT(parts.Month), SQLUSMALLINT(parts.Day)};
}

SQL_TIME_STRUCT MSecsToODBCTime(int32_t msecs) {
  const int32_t seconds = msecs / 1000;
  return SQL_TIME_STRUCT{SQLUSMALLINT(seconds / 3600), SQLUSMALLINT(seconds / 60 % 60), SQLUSMALLINT(seconds % 60)};
}

// The text of a day number or of milliseconds by one of the settings' formats.
WideString DayText(int32_t day, const TFormatSettings& settings) {
  S ignored = S::csSuccess;
  const SQL_DATE_STRUCT date = DayToODBCDate(day, ignored);
  const TSQLTimeStamp stamp{date.year, date.month, date.day, 0, 0, 0, 0};
  return FormatDateTimeText(settings.ShortDateFormat, stamp, settings);
}

WideString TimeText(int32_t msecs, const TFormatSettings& settings) {
  const SQL_TIME_STRUCT time = MSecsToODBCTime(msecs);
  const TSQLTimeStamp stamp{1899, 12, 30, time.hour, time.minute, time.second, 0};
  return FormatDateTimeText(settings.LongTimeFormat, stamp, settings);
}

// Text after a read whose status may be a failure: without
// IgnoreConvertErrors a failure is answered before anything is copied.
S CopyReadText(uint16_t destType, TConvertInfo& info, S status, WideStringView text) {
  if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
  return MaxStatus(status, CopyNumberText(destType, info, text));
}

// Date or time text read with the process's settings or, failing that, in
// the driver's own form (yyyy-mm-dd hh:mm:ss, that of ODBC's literals);
// false when unreadable.
bool ReadTextStamp(uint16_t sourceType, const TConvertInfo& info, TTimeStamp& stamp) {
  const WideString text = ReadSourceText(sourceType, info);
  return TryTextToTimeStamp(text, DefaultFormatSettings(), stamp) ||
         TryTextToTimeStamp(text, ODBCFormatSettings(), stamp);
}

S FromODBCDate(uint16_t destType, TConvertInfo& info) {
  const auto date = LoadValue<SQL_DATE_STRUCT>(info.Source);
  if (destType == dtBytes || destType == dtVarBytes || destType == dtExtVarBytes)
    return StructToBytes(destType, info, kDateStructSize);
  int32_t day;
  const S status = ReadODBCDate(date, day);
  switch (destType) {
    case dtDate: return StoreUnlessFailed(info, status, day);
    case dtDateTime: return StoreUnlessFailed(info, status, double(day) * kMSecsPerDay);
    case dtSQLTimeStamp: {
      // All zero stays all zero, the time stamp's own empty value.
      TSQLTimeStamp stamp{date.year, date.month, date.day, 0, 0, 0, 0};
      if (status != S::csSuccess) stamp = kNullSQLTimeStamp;
      return StoreUnlessFailed(info, status, stamp);
    }
    default: return CopyReadText(destType, info, status, DayText(day, SettingsOf(info)));
  }
}

S FromODBCTime(uint16_t destType, TConvertInfo& info) {
  const auto time = LoadValue<SQL_TIME_STRUCT>(info.Source);
  if (destType == dtBytes || destType == dtVarBytes || destType == dtExtVarBytes)
    return StructToBytes(destType, info, kDateStructSize);
  int32_t msecs;
  const S status = ReadODBCTime(time, msecs);
  switch (destType) {
    case dtTime: return StoreUnlessFailed(info, status, msecs);
    case dtDateTime: return StoreUnlessFailed(info, status, double(kDateDelta) * kMSecsPerDay + msecs);
    case dtSQLTimeStamp: {
      const SQL_TIME_STRUCT checked = MSecsToODBCTime(msecs);
      return StoreUnlessFailed(info, status, TSQLTimeStamp{0, 0, 0, checked.hour, checked.minute, checked.second, 0});
    }
    default: return CopyReadText(destType, info, status, TimeText(msecs, SettingsOf(info)));
  }
}

// The date of `day`; the status decides whether it is written.
S StoreODBCDate(TConvertInfo& info, S status, int32_t day) {
  const SQL_DATE_STRUCT date = DayToODBCDate(day, status);
  return StoreUnlessFailed(info, status, date);
}

S ToODBCDate(uint16_t sourceType, TConvertInfo& info) {
  switch (sourceType) {
    case dtDate: {
      const auto day = LoadValue<int32_t>(info.Source);
      CheckDayNumber(day);
      return StoreODBCDate(info, S::csSuccess, day);
    }
    case dtDateTime: {
      TTimeStamp pair;
      const S split = SplitDateTime(LoadValue<double>(info.Source), pair);
      if (split != S::csSuccess && !info.IgnoreConvertErrors) return split;
      CheckDayNumber(pair.Date);
      return StoreODBCDate(info, MaxStatus(split, pair.Time != 0 ? S::csDataTruncated : S::csSuccess), pair.Date);
    }
    case dtSQLTimeStamp: {
      // Copied as it is: the record's time stamps are checked where they are made.
      // A time of day it drops is a truncation (01S07), as ODBC has it.
      const auto stamp = LoadValue<TSQLTimeStamp>(info.Source);
      const bool timeOfDay = stamp.Hour || stamp.Minute || stamp.Second || stamp.Fractions;
      return StoreUnlessFailed(info, timeOfDay ? S::csDataTruncated : S::csSuccess,
                               SQL_DATE_STRUCT{stamp.Year, stamp.Month, stamp.Day});
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructFromBytes(sourceType, info, kDateStructSize);
    default: {
      TTimeStamp stamp;
      if (!ReadTextStamp(sourceType, info, stamp)) return StoreODBCDate(info, S::csInvalidDateTimeValue, kDateDelta);
      return StoreODBCDate(info, stamp.Time != 0 ? S::csDataTruncated : S::csSuccess, stamp.Date);
    }
  }
}

S ToODBCTime(uint16_t sourceType, TConvertInfo& info) {
  switch (sourceType) {
    case dtTime: {
      const auto msecs = LoadValue<int32_t>(info.Source);
      if (msecs < 0) CheckedTimeStampToDateTime(TTimeStamp{msecs, kDateDelta});
      const S status = msecs >= kMSecsPerDay ? S::csDataTruncated : S::csSuccess;
      return StoreUnlessFailed(info, status, MSecsToODBCTime(msecs % kMSecsPerDay));
    }
    case dtDateTime: {
      TTimeStamp pair;
      const S split = SplitDateTime(LoadValue<double>(info.Source), pair);
      if (split != S::csSuccess && !info.IgnoreConvertErrors) return split;
      CheckDayNumber(pair.Date);
      const S status = MaxStatus(split, pair.Date != kDateDelta ? S::csDataTruncated : S::csSuccess);
      return StoreUnlessFailed(info, status, MSecsToODBCTime(pair.Time));
    }
    case dtSQLTimeStamp: {
      const auto stamp = LoadValue<TSQLTimeStamp>(info.Source);
      const bool noDate = (stamp.Year == 0 && stamp.Month == 0 && stamp.Day == 0) ||
                          (stamp.Year == 1899 && stamp.Month == 12 && stamp.Day == 30);
      // SQL_TIME_STRUCT has no fraction: one it drops is a truncation too.
      const S status = !noDate ? S::csDataTruncated : stamp.Fractions != 0 ? S::csFractionTruncated : S::csSuccess;
      return StoreUnlessFailed(info, status, SQL_TIME_STRUCT{stamp.Hour, stamp.Minute, stamp.Second});
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructFromBytes(sourceType, info, kDateStructSize);
    default: {
      TTimeStamp stamp;
      if (!ReadTextStamp(sourceType, info, stamp))
        return StoreUnlessFailed(info, S::csInvalidDateTimeValue, SQL_TIME_STRUCT{0, 0, 0});
      const S status = stamp.Date != kDateDelta ? S::csDataTruncated : S::csSuccess;
      return StoreUnlessFailed(info, status, MSecsToODBCTime(stamp.Time));
    }
  }
}

// The registry form "{8-4-4-4-12}" of the structure at `source`.
WideString RegistryGuidText(const void* source) {
  TGuid guid;
  std::memcpy(&guid, source, sizeof guid);
  return GuidToText(guid);
}

S FromODBCGuid(uint16_t destType, TConvertInfo& info) {
  switch (destType) {
    case dtGuid: {
      int64_t destLen = 38;
      return TDataConverters::CopyStringToAStr(WideToAnsi(RegistryGuidText(info.Source)), info.SourceLen, info.Dest,
                                               destLen, info.IgnoreConvertErrors);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructToBytes(destType, info, kGuidSize);
    default: return CopyNumberText(destType, info, TSQLODBCDataConverters::ODBCGuidText(LoadValue<SQLGUID>(info.Source)));
  }
}

// A dtGuid cell (registry text) as ODBC's GUID text; text that holds no GUID
// is copied as it stands.
S GuidCellToODBCText(uint16_t destType, TConvertInfo& info) {
  const WideString cell = AnsiToWide(AnsiTextOf(info.Source, 38));
  TGuid guid;
  if (!TryTextToGuid(cell, guid)) return CopyNumberText(destType, info, cell);
  SQLGUID value;
  std::memcpy(&value, &guid, sizeof value);
  return CopyNumberText(destType, info, TSQLODBCDataConverters::ODBCGuidText(value));
}

S GuidTextToODBCGuid(WideStringView text, TConvertInfo& info) {
  auto guid = LoadValue<SQLGUID>(info.Dest);
  const S status = TSQLODBCDataConverters::TextToODBCGuid(text, guid, info.IgnoreConvertErrors);
  StoreValue(info.Dest, guid);
  return status;
}

S ToODBCGuid(uint16_t sourceType, TConvertInfo& info) {
  switch (sourceType) {
    case dtGuid: return GuidTextToODBCGuid(AnsiToWide(AnsiTextOf(info.Source, 38)), info);
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructFromBytes(sourceType, info, kGuidSize);
    default: return GuidTextToODBCGuid(ReadSourceText(sourceType, info), info);
  }
}

}  // namespace

WideString TSQLODBCDataConverters::ODBCGuidText(const SQLGUID& guid) {
  const WideString braced = RegistryGuidText(&guid);
  return braced.substr(1, braced.size() - 2);
}

#define KD_DEFINE_GUID_CELL_TO_TEXT(D) \
  TConvertStatus TSQLODBCDataConverters::GuidToODBC##D(TConvertInfo& info) { return GuidCellToODBCText(dt##D, info); }
KD_ODBC_GUID_TEXT_TYPES(KD_DEFINE_GUID_CELL_TO_TEXT)
#undef KD_DEFINE_GUID_CELL_TO_TEXT

TConvertStatus TSQLODBCDataConverters::TextToODBCGuid(WideStringView text, SQLGUID& dest, bool ignoreConvertErrors) {
  TGuid guid;
  if (!TryTextToGuid(BracedGuidText(text), guid)) {
    if (ignoreConvertErrors) dest = SQLGUID{};
    return S::csInvalidGUIDValue;
  }
  std::memcpy(&dest, &guid, sizeof dest);
  return S::csSuccess;
}

KD_ODBC_DATE_PARTNERS(KD_ODBC_FROM, KD_ODBC_DEFINE_FROM)
KD_ODBC_DATE_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)
KD_ODBC_TIME_PARTNERS(KD_ODBC_FROM, KD_ODBC_DEFINE_FROM)
KD_ODBC_TIME_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)
KD_ODBC_GUID_PARTNERS(KD_ODBC_FROM, KD_ODBC_DEFINE_FROM)
KD_ODBC_GUID_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)

}  // namespace tarnell
