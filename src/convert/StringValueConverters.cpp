// Converters from the four string types to dates and times, text, large
// values, bytes, variants and GUIDs. Each is the Get converter of its pair
// and the Put converter of the reverse one; the functions below take the
// source type and do the work, the converters only name the pair.
#include <algorithm>

#include "convert/DataConverters.h"
#include "convert/DateTimeText.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

const TFormatSettings& SettingsOf(const TConvertInfo& info) {
  return info.FormatSettingsPtr ? *info.FormatSettingsPtr : DefaultFormatSettings();
}

// The one format the date and time readers get: the short date format, a
// blank and the long time format of the caller's settings.
WideString ReaderFormat(const TConvertInfo& info) {
  const TFormatSettings& settings = SettingsOf(info);
  return settings.ShortDateFormat + u' ' + settings.LongTimeFormat;
}

S StringToDate(uint16_t type, TConvertInfo& info) {
  int32_t date = 0;
  const S status = TDataConverters::ParseDateText(ReadSourceText(type, info), ReaderFormat(info), date,
                                                  info.IgnoreConvertErrors);
  if (status != S::csInvalidDateTimeValue || info.IgnoreConvertErrors) StoreValue(info.Dest, date);
  return status;
}

// The text as a date-time; false when it is none.
bool ReadDateTime(uint16_t type, const TConvertInfo& info, TDateTime& value) {
  return TDataConverters::ParseDateTimeText(ReadSourceText(type, info), ReaderFormat(info), value);
}

// The time of day of the text; a date in it is dropped. The text is read as
// a date-time, so that its date part follows the caller's short date format
// (the time step would read it in the order of the process's template).
S StringToTime(uint16_t type, TConvertInfo& info) {
  TDateTime value;
  TTimeStamp pair;
  if (!ReadDateTime(type, info, value) || !TryDateTimeToTimeStamp(value, pair)) {
    if (info.IgnoreConvertErrors) StoreValue(info.Dest, int32_t(0));
    return S::csInvalidDateTimeValue;
  }
  StoreValue(info.Dest, pair.Time);
  return S::csSuccess;
}

S StringToDateTime(uint16_t type, TConvertInfo& info) {
  TDateTime value;
  TTimeStamp pair;
  S status = S::csSuccess;
  if (!ReadDateTime(type, info, value) || !TryDateTimeToTimeStamp(value, pair)) {
    if (!info.IgnoreConvertErrors) return S::csInvalidDateTimeValue;
    pair = kNullDatePair;
    status = S::csInvalidDateTimeValue;
  }
  StoreValue(info.Dest, PairToMSecs(pair));
  return status;
}

// Time-stamp text read into `stamp`: csInvalidDateTimeValue when it is
// none, the null time stamp left there only when errors are ignored.
S ReadSQLTimeStamp(WideStringView text, const TConvertInfo& info, TSQLTimeStamp& stamp) {
  if (TDataConverters::ParseSQLTimeStampText(text, ReaderFormat(info), stamp)) return S::csSuccess;
  if (info.IgnoreConvertErrors) stamp = kNullSQLTimeStamp;
  return S::csInvalidDateTimeValue;
}

S StringToSQLTimeStamp(uint16_t type, TConvertInfo& info) {
  TSQLTimeStamp stamp;
  const S status = ReadSQLTimeStamp(ReadSourceText(type, info), info, stamp);
  if (status == S::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, stamp);
  return status;
}

// Time-stamp text with an offset at its end is the time at that offset;
// without one it is at +00:00 (as the server takes a time stamp into a
// datetimeoffset). The record holds the time at the offset.
S StringToSQLTimeStampOffset(uint16_t type, TConvertInfo& info) {
  const WideString text = ReadSourceText(type, info);
  WideStringView local(text);
  while (!local.empty() && local.back() <= u' ') local.remove_suffix(1);
  int16_t hours = 0, minutes = 0;
  TakeTimeZoneOffset(local, hours, minutes);
  TSQLTimeStamp stamp;
  const S status = ReadSQLTimeStamp(local, info, stamp);
  if (status != S::csSuccess) {
    if (!info.IgnoreConvertErrors) return status;
    hours = minutes = 0;
  }
  StoreValue(info.Dest, TSQLTimeStampOffset{stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute,
                                            stamp.Second, stamp.Fractions, hours, minutes});
  return status;
}

template <class Ch>
S CopyCarriedText(uint16_t destType, TConvertInfo& info, std::basic_string_view<Ch> text) {
  info.SourceLen = int64_t(text.size());
  return CopyTextToString(destType, info, text.data(), false);
}

// Text of the same width is copied as it lies; 8-bit text and UTF-16 pass
// through the ANSI code page. Zeros inside are kept when WholeSourceLen.
S StringToString(uint16_t type, uint16_t destType, TConvertInfo& info) {
  const bool wide = IsWideStringDataType(type);
  if (wide == IsWideStringDataType(destType))
    return wide ? CopyCarriedText(destType, info, SourceWideText(type, info))
                : CopyCarriedText(destType, info, SourceAnsiText(type, info));
  if (IsWideStringDataType(destType)) {
    const WideString text = CarriedWideText(type, info);
    return CopyCarriedText(destType, info, WideStringView(text));
  }
  const AnsiString text = CarriedAnsiText(type, info);
  return CopyCarriedText(destType, info, std::string_view(text));
}

// Writes the text (8-bit for dtMemo, UTF-16 for dtWideMemo) into the blob
// at DestOffset; a DestOffset of 0 starts the value afresh. A DestLen of 0
// or less, also after the offset is taken off, sets no limit.
S StringToLargeValue(uint16_t type, bool wide, TConvertInfo& info) {
  const WideString wideText = wide ? CarriedWideText(type, info) : WideString();
  const AnsiString ansiText = wide ? AnsiString() : CarriedAnsiText(type, info);
  const auto* chars = wide ? reinterpret_cast<const uint8_t*>(wideText.data())
                           : reinterpret_cast<const uint8_t*>(ansiText.data());
  const int64_t length = wide ? int64_t(wideText.size()) : int64_t(ansiText.size());
  const int64_t unit = wide ? 2 : 1;
  KD_ASSERT(info.SourceOffset >= 0 && info.DestOffset >= 0, "Negative conversion offset");
  const int64_t sourceOffset = std::min(info.SourceOffset, length);
  info.SourceLen = length - sourceOffset;
  if (info.DestLen > 0) info.DestLen -= info.DestOffset;
  S status = S::csSuccess;
  if (info.DestLen > 0 && info.DestLen < info.SourceLen) {
    status = S::csStringTruncated;
    if (!info.IgnoreConvertErrors) return status;
  } else {
    info.DestLen = info.SourceLen;
  }
  TBlob& blob = SlotBlob(info.Dest);
  KD_ASSERT(blob.IsUnicode() == wide, "Assertion failure");
  blob.EnableRollback();
  if (info.DestOffset == 0) blob.Clear();
  blob.Write(unit * info.DestOffset, unit * info.DestLen, chars + unit * sourceOffset);
  info.DestLen += info.DestOffset;
  return status;
}

// The bytes of the text: 8-bit characters as they are, UTF-16 units as
// little-endian pairs.
S StringToByteType(uint16_t type, uint16_t destType, TConvertInfo& info) {
  const void* data = StringSlotData(type, info.Source);
  info.SourceLen = IsWideStringDataType(type) ? 2 * int64_t(SourceWideText(type, info).size())
                                              : int64_t(SourceAnsiText(type, info).size());
  return CopyBytesToByteType(destType, info, data);
}

S StringToVariant(uint16_t type, TConvertInfo& info) {
  TVariantObject& object = SlotVariant(info.Dest);
  if (IsWideStringDataType(type)) {
    const WideStringView text = SourceWideText(type, info);
    object.SetValue(Variant::FromOleStr(WideString(text)));
    info.SourceLen = 2 * int64_t(text.size());
  } else {
    const std::string_view text = SourceAnsiText(type, info);
    object.SetValue(Variant::FromAnsi(AnsiString(text)));
    info.SourceLen = int64_t(text.size());
  }
  return S::csSuccess;
}

// Braces are added where missing; the text keeps its letter case.
S StringToGuid(uint16_t type, TConvertInfo& info) {
  WideString text = BracedGuidText(ReadSourceText(type, info));
  S status = S::csSuccess;
  if (!IsGuidText(text)) {
    status = S::csInvalidGUIDValue;
    if (!info.IgnoreConvertErrors) return status;
    text = W(kNullGuidText);
  }
  int64_t destLen = 38;
  const S copied = TDataConverters::CopyStringToAStr(WideToAnsi(text), info.SourceLen, info.Dest, destLen,
                                                     info.IgnoreConvertErrors);
  return status != S::csSuccess ? status : copied;
}

S StringToAStr(uint16_t type, TConvertInfo& info) { return StringToString(type, dtAStr, info); }
S StringToExtAStr(uint16_t type, TConvertInfo& info) { return StringToString(type, dtExtAStr, info); }
S StringToWStr(uint16_t type, TConvertInfo& info) { return StringToString(type, dtWStr, info); }
S StringToExtWStr(uint16_t type, TConvertInfo& info) { return StringToString(type, dtExtWStr, info); }
S StringToMemo(uint16_t type, TConvertInfo& info) { return StringToLargeValue(type, false, info); }
S StringToWideMemo(uint16_t type, TConvertInfo& info) { return StringToLargeValue(type, true, info); }
S StringToBytes(uint16_t type, TConvertInfo& info) { return StringToByteType(type, dtBytes, info); }
S StringToVarBytes(uint16_t type, TConvertInfo& info) { return StringToByteType(type, dtVarBytes, info); }
S StringToExtVarBytes(uint16_t type, TConvertInfo& info) { return StringToByteType(type, dtExtVarBytes, info); }

}  // namespace

#define KD_DEFINE_STRING_VALUE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return StringTo##D(dt##S, info); }
KD_STRING_VALUE_CONVERTERS(KD_DEFINE_STRING_VALUE_CONVERTER)
KD_TEXT_TIMESTAMP_OFFSET_CONVERTERS(KD_DEFINE_STRING_VALUE_CONVERTER)
#undef KD_DEFINE_STRING_VALUE_CONVERTER

}  // namespace tarnell
