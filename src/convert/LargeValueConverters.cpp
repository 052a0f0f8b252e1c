// Converters from large values: a dtBlob read as the image of a fixed-size
// value or sliced into bytes or a byte array, and dtMemo and dtWideMemo
// (also a dtBlob read as text) sliced into text. SourceOffset picks the
// slice, so a caller reads a long value in pieces; an offset past the end
// gives an empty slice.
#include <algorithm>

#include "convert/DataConverters.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

// The bytes of the blob from `offset` on, at most `count` of them.
Bytes ReadBlob(TBlob& blob, int64_t offset, int64_t count) {
  Bytes bytes(size_t(std::max<int64_t>(count, 0)));
  if (!bytes.empty()) bytes.resize(size_t(blob.Read(offset, int64_t(bytes.size()), bytes.data())));
  return bytes;
}

S BlobToFixed(uint16_t destType, TConvertInfo& info) {
  TBlob& blob = SlotBlob(info.Source);
  const int64_t size = blob.Size();
  const Bytes head = ReadBlob(blob, 0, std::min<int64_t>(size, kMaxFixedImageSize));
  return StoreFixedImage(destType, info, head.data(), size, true, S::csInvalidBlobValue);
}

// A slice of the blob from SourceOffset, as much as the room takes, handed
// to the copy step of the byte type.
S BlobToByteType(uint16_t destType, TConvertInfo& info) {
  TBlob& blob = SlotBlob(info.Source);
  KD_ASSERT(info.SourceOffset >= 0, "Negative conversion offset");
  const int64_t length = std::max<int64_t>(blob.Size() - info.SourceOffset, 0);
  const int64_t room = std::max<int64_t>(info.DestLen - info.DestOffset, 0);
  const Bytes slice = ReadBlob(blob, info.SourceOffset, std::min(length, room));
  TConvertInfo step = info;
  step.SourceOffset = 0;
  step.SourceLen = length;
  const S status = CopyBytesToByteType(destType, step, slice.data());
  info.SourceLen = step.SourceLen;
  info.DestLen = step.DestLen;
  return status;
}

S BlobToVariant(TConvertInfo& info) {
  TBlob& blob = SlotBlob(info.Source);
  KD_ASSERT(info.SourceOffset >= 0, "Negative conversion offset");
  Bytes slice = ReadBlob(blob, info.SourceOffset, blob.Size() - info.SourceOffset);
  info.SourceLen = int64_t(slice.size());
  SlotVariant(info.Dest).SetValue(Variant::FromBytes(std::move(slice)));
  return S::csSuccess;
}

// A slice of text: the characters from SourceOffset that the room takes,
// in the destination's width. SourceLen tells what is left from
// SourceOffset, which is reset to 0.
S MemoToString(bool wide, uint16_t destType, TConvertInfo& info) {
  TBlob& blob = SlotBlob(info.Source);
  KD_ASSERT(blob.IsUnicode() == wide, "Assertion failure");
  KD_ASSERT(info.SourceOffset >= 0 && info.DestOffset >= 0, "Negative conversion offset");
  const int64_t unit = wide ? 2 : 1;
  const int64_t length = std::max<int64_t>(blob.Size() / unit - info.SourceOffset, 0);
  const int64_t room = info.DestLen - info.DestOffset;
  // 8-bit text into 8-bit text reads one byte more: where a cut falls shows
  // whether it splits a character.
  const bool narrowCopy = !wide && !IsWideStringDataType(destType);
  const int64_t take = std::clamp<int64_t>(narrowCopy ? room + 1 : room, 0, length);
  const Bytes slice = ReadBlob(blob, unit * info.SourceOffset, unit * take);
  info.SourceOffset = 0;
  info.SourceLen = length;
  if (length > room && !info.IgnoreConvertErrors) {
    info.DestLen = room;
    return S::csStringTruncated;
  }
  WideString wideText;
  AnsiString ansiText;
  if (wide) {
    wideText.resize(slice.size() / 2);
    if (!wideText.empty()) std::memcpy(wideText.data(), slice.data(), 2 * wideText.size());
  } else {
    const auto* bytes = reinterpret_cast<const char*>(slice.data());
    ansiText.assign(bytes, narrowCopy ? WholeCharPrefix(AnsiCodePage(), bytes, slice.size(), size_t(std::max<int64_t>(room, 0)))
                                      : slice.size());
  }
  if (IsWideStringDataType(destType) && !wide) wideText = AnsiToWide(ansiText);
  if (!IsWideStringDataType(destType) && wide) ansiText = WideToAnsi(wideText);
  // A large value holds its length: zeros inside are characters.
  const bool wideDest = IsWideStringDataType(destType);
  TConvertInfo step = info;
  step.SourceLen = int64_t(wideDest ? wideText.size() : ansiText.size());
  const S copied = CopyTextToString(destType, step,
                                    wideDest ? static_cast<const void*>(wideText.c_str())
                                             : static_cast<const void*>(ansiText.c_str()),
                                    false);
  info.DestLen = step.DestLen;
  return length > room ? S::csStringTruncated : copied;
}

S LargeValueTo(uint16_t sourceType, uint16_t destType, TConvertInfo& info) {
  if (sourceType != dtBlob) return MemoToString(sourceType == dtWideMemo, destType, info);
  if (FixedImageSize(destType) > 0) return BlobToFixed(destType, info);
  if (destType == dtVariant) return BlobToVariant(info);
  return BlobToByteType(destType, info);
}

}  // namespace

#define KD_DEFINE_LARGE_VALUE_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return LargeValueTo(dt##S, dt##D, info); }
KD_LARGE_VALUE_CONVERTERS(KD_DEFINE_LARGE_VALUE_CONVERTER)
#undef KD_DEFINE_LARGE_VALUE_CONVERTER

}  // namespace tarnell
