#include "convert/ValueSteps.h"

#include <cmath>

#include "convert/DataConverters.h"
#include "core/Blob.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"

namespace tarnell {

TBlob& SlotBlob(const void* slot) {
  auto* blob = static_cast<TBlob*>(LoadSlot<TSharedObject*>(slot));
  KD_ASSERT(blob != nullptr, "Assertion failure");
  return *blob;
}

TVariantObject& SlotVariant(const void* slot) {
  auto* object = static_cast<TVariantObject*>(LoadSlot<TSharedObject*>(slot));
  KD_ASSERT(object != nullptr, "Assertion failure");
  return *object;
}

TConvertStatus CopyBytesToByteType(uint16_t destType, TConvertInfo& info, const void* data) {
  switch (destType) {
    case dtBytes:
      return TDataConverters::CopyToBytes(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                          info.DestLen, info.IgnoreConvertErrors);
    case dtVarBytes:
      return TDataConverters::CopyToVarBytes(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                             info.DestLen, info.IgnoreConvertErrors);
    case dtExtVarBytes:
      return TDataConverters::CopyToExtVarBytes(info.StringHeap, data, info.SourceOffset, info.SourceLen, info.Dest,
                                                info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    default:
      KD_ASSERT(destType == dtBlob, "Not a byte type");
      return TDataConverters::CopyToBlob(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                         info.DestLen, info.IgnoreConvertErrors);
  }
}

bool TrySplitMSecs(double msecs, TTimeStamp& pair) {
  constexpr double kLast = (double(kMaxDateNumber) + 1) * kMSecsPerDay;
  if (!std::isfinite(msecs) || msecs >= kLast) return false;
  const double whole = std::nearbyint(msecs);  // the default rounding: halves to even
  if (whole <= 0) return false;
  const auto ms = static_cast<int64_t>(whole);
  pair = TTimeStamp{int32_t(ms % kMSecsPerDay), int32_t(ms / kMSecsPerDay)};
  return true;
}

bool TryPairToDateTime(const TTimeStamp& pair, TDateTime& value) {
  if (pair.Date <= 0 || pair.Date > kMaxDateNumber || pair.Time < 0) return false;
  value = CheckedTimeStampToDateTime(pair);
  return true;
}

bool TrySQLTimeStampToPair(const TSQLTimeStamp& stamp, TTimeStamp& pair) {
  TSQLTimeStamp dated = stamp;
  if (stamp.Year == 0 && stamp.Month == 0 && stamp.Day == 0) {
    dated.Year = 1899;
    dated.Month = 12;
    dated.Day = 30;
  }
  TDateTime value;
  return TrySQLTimeStampToDateTime(dated, value) && TryDateTimeToTimeStamp(value, pair);
}

bool TryPairToSQLTimeStamp(const TTimeStamp& pair, TSQLTimeStamp& stamp) {
  TDateTime value;
  return TryPairToDateTime(pair, value) && TryDateTimeToSQLTimeStamp(value, stamp);
}

WideString BracedGuidText(WideStringView text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  WideString braced(text.substr(first, last - first));
  if (braced.size() > 1) {
    if (braced.front() != u'{') braced.insert(braced.begin(), u'{');
    if (braced.back() != u'}') braced.push_back(u'}');
  }
  return braced;
}

bool IsGuidText(WideStringView text) {
  TGuid guid;
  return TryTextToGuid(text, guid);
}

}  // namespace tarnell
