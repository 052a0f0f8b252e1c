/*
 * Low-level steps for converting values whose slots hold handles, byte strings, dates or GUIDs.
 * Byte sources are first reduced to a pointer and a length, then either go to a copy routine
 * chosen by destination type or are assembled as a fixed-size image in a local buffer, checked
 * there and copied to the destination. Dates pass through a pair of day number and milliseconds,
 * with TDateTime as the bridge to SQL time stamps. Nothing here keeps state between calls; results
 * travel through TConvertInfo, output parameters and status codes.
 */
#include "convert/ValueSteps.h"

#include <algorithm>
#include <cmath>

#include "convert/DataConverters.h"
#include "core/Blob.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"
#include "core/MemUtils.h"

namespace tarnell {

// The slot is read as a TSharedObject pointer and then downcast without a type check, so the
// caller must know that it holds a blob. The assertion catches only a null handle. The returned
// reference takes no ownership.
TBlob& SlotBlob(const void* slot) {
  auto* blob = static_cast<TBlob*>(LoadValue<TSharedObject*>(slot));
  KD_ASSERT(blob != nullptr, "Assertion failure");
  return *blob;
}

TVariantObject& SlotVariant(const void* slot) {
  auto* object = static_cast<TVariantObject*>(LoadValue<TSharedObject*>(slot));
  KD_ASSERT(object != nullptr, "Assertion failure");
  return *object;
}

TConvertStatus CopyBytesToByteType(uint16_t destType, TConvertInfo& info, const void* data) {
  // One static byte gives a null source a valid address. It backs no real content, so null data
  // must come with a SourceLen of 0.
  static constexpr uint8_t kNone = 0;
  if (!data) data = &kNone;  // an empty value, never a null copy source
  switch (destType) {
    case dtBytes:
      return TDataConverters::CopyToBytes(data, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                          info.DestLen, info.IgnoreConvertErrors, info.PadBytes);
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
  // Infinity and NaN must be refused before the cast below, since converting them to int64_t is
  // undefined.
  if (!std::isfinite(msecs) || msecs >= kLast) return false;
  const double whole = std::nearbyint(msecs);  // the default rounding: halves to even
  // Tested after rounding: 0.5 becomes 0 and is refused, while 0.6 becomes 1 and gives millisecond
  // 1 of day 0.
  if (whole <= 0) return false;
  const auto ms = static_cast<int64_t>(whole);
  // 86400001.5 rounds to the even 86400002, which splits into day 1 and 2 ms.
  pair = TTimeStamp{int32_t(ms % kMSecsPerDay), int32_t(ms / kMSecsPerDay)};
  return true;
}

bool TryPairToDateTime(const TTimeStamp& pair, TDateTime& value) {
  // Day 0 is refused here although TrySplitMSecs can return it, for values below 86400000.
  if (pair.Date <= 0 || pair.Date > kMaxDateNumber || pair.Time < 0) return false;
  value = CheckedTimeStampToDateTime(pair);
  return true;
}

bool TrySQLTimeStampToPair(const TSQLTimeStamp& stamp, TTimeStamp& pair) {
  // Works on a copy, so the caller's stamp keeps its zero date: 0000-00-00 08:30 is converted as
  // 1899-12-30 08:30.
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
  // Keeps front() and back() off an empty string and leaves a lone character alone. " ab} "
  // becomes "{ab}"; the digits are not checked here.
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

// The result points into the slot or its heap buffer and copies nothing, so it is valid only as
// long as that memory.
TByteSource ByteSourceOf(uint16_t sourceType, const TConvertInfo& info) {
  static constexpr uint8_t kEmpty[1] = {0};
  const auto* slot = static_cast<const uint8_t*>(info.Source);
  switch (sourceType) {
    case dtBytes: return {slot, std::max<int64_t>(info.SourceLen, 0)};
    case dtVarBytes: return {slot + 2, LoadValue<uint16_t>(slot)};
    default: {
      const auto* buffer = LoadValue<const uint8_t*>(slot);
      // The static byte keeps Data non-null and valid after the return, even with Length 0.
      if (!buffer) return {kEmpty, 0};
      return {buffer + 2, LoadValue<uint16_t>(buffer)};
    }
  }
}

// A size added here must not exceed kMaxFixedImageSize, the length of the buffer StoreFixedImage
// fills.
int FixedImageSize(uint16_t destType) {
  switch (destType) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBool: return 2;
    case dtInt32: case dtUInt32: case dtSingle: case dtDate: case dtTime: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtBCD: case dtDateTime: return 8;
    case dtExtended: return 10;
    case dtSQLTimeStamp: return int(sizeof(TSQLTimeStamp));
    case dtFMTBCD: return int(sizeof(TBcd));
    default: return 0;
  }
}

namespace {

// The date and time checks after the image is read; `stored` tells whether
// the image may be written.
TConvertStatus CheckDateImage(uint16_t destType, TConvertInfo& info, uint8_t* image, bool stored,
                              TConvertStatus status) {
  using S = TConvertStatus;
  const bool ignore = info.IgnoreConvertErrors;
  switch (destType) {
    case dtDate:
    case dtTime:
      // Zero passes here, whereas a dtDateTime of 0 is refused by TrySplitMSecs. A negative value
      // replaces an earlier length mismatch in the status.
      if (stored && LoadValue<int32_t>(image) < 0) {
        status = S::csInvalidDateTimeValue;
        if (ignore) StoreValue(image, destType == dtDate ? kDateDelta : int32_t(0));
      }
      break;
    case dtDateTime: {
      TTimeStamp pair;
      if (status == S::csSuccess && !TrySplitMSecs(LoadValue<double>(image), pair)) status = S::csInvalidDateTimeValue;
      // Also applies after a length mismatch, so a partly filled double is replaced whole instead
      // of keeping a mix of old and new bytes.
      if (status != S::csSuccess && ignore) StoreValue(image, PairToMSecs(kNullDatePair));
      break;
    }
    case dtSQLTimeStamp:
      if (stored) {
        TSQLTimeStamp checked;
        if (TDataConverters::ValidateSQLTimeStamp(LoadValue<TSQLTimeStamp>(image), checked) != S::csSuccess) {
          // Unlike dtDate and dtTime, a length mismatch found earlier stays the reported status.
          if (status == S::csSuccess) status = S::csInvalidSQLTimeStampValue;
          if (ignore) StoreValue(image, checked);
        }
      }
      break;
    default: break;
  }
  return status;
}

}  // namespace

TConvertStatus StoreFixedImage(uint16_t destType, TConvertInfo& info, const uint8_t* bytes, int64_t length,
                               bool emptyIsZero, TConvertStatus mismatch) {
  const int size = FixedImageSize(destType);
  KD_ASSERT(size > 0, "Not a fixed-size type");
  // A Boolean's word starts at zero; other values keep the bytes not read.
  uint8_t image[kMaxFixedImageSize] = {};
  // Stale bytes would spoil a short Boolean: with True (0xFFFF) in the destination, a single
  // source byte 0 would leave a non-zero word and read as True again.
  if (destType != dtBool) std::memcpy(image, info.Dest, size_t(size));
  TConvertStatus status = TConvertStatus::csSuccess;
  bool stored = true;
  if (length == 0 && emptyIsZero) {
    std::memset(image, 0, size_t(size));
  } else if (length == size) {
    std::memcpy(image, bytes, size_t(size));
  } else {
    status = mismatch;
    stored = info.IgnoreConvertErrors;
    // With errors ignored, 3 bytes for a dtInt32 replace the first three and keep the fourth, and
    // 6 bytes are cut to 4. A negative length counts as 0.
    const int64_t count = std::clamp<int64_t>(length, 0, size);
    if (stored && count > 0) std::memcpy(image, bytes, size_t(count));
  }
  if (destType == dtBool) {
    // After a mismatch without IgnoreConvertErrors the image is still zero, so False is written
    // along with the error status.
    StoreValue(info.Dest, int16_t(LoadValue<uint16_t>(image) != 0 ? -1 : 0));
    return status;
  }
  // Must run before the copy to Dest, because it puts substitute values into the image itself.
  status = CheckDateImage(destType, info, image, stored, status);
  if (stored) std::memcpy(info.Dest, image, size_t(size));
  return status;
}

AnsiString GuidBytesToText(const uint8_t* bytes) {
  char digits[32];
  BytesToHex(bytes, digits, 16);
  // The digits have no terminating zero, so the view needs its explicit length.
  const std::string_view hex(digits, 32);
  // Offset and length of each digit group; the lengths add up to 32, and four hyphens and two
  // braces make 38 characters.
  static constexpr size_t kGroups[5][2] = {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}};
  AnsiString text = "{";
  for (const auto& group : kGroups) {
    if (group[0] > 0) text += '-';
    text += hex.substr(group[0], group[1]);
  }
  return text + "}";
}

}  // namespace tarnell
