/*
 * Finds the characters behind a string slot and hands them to converters in the width they ask
 * for. StringSlotData first settles whether the text lies in the slot or behind a heap address.
 * The Read functions then stop at the first zero, while the Carried ones can keep zeros inside.
 * The views returned point into the slot or heap buffer and last only as long as it does; the
 * string results are copies of their own.
 */
#include "convert/SourceText.h"

#include <algorithm>
#include <cstring>

#include "convert/DataConverters.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"
#include "core/RecordBuffer.h"

namespace tarnell {

namespace {

// The length is tested before the character is read, so text that fills its slot without an ending
// zero is not read past sourceLen. "ab", a zero and "cd" with sourceLen 5 give "ab".
template <class Ch>
std::basic_string_view<Ch> TextOf(const void* data, int64_t sourceLen) {
  const Ch* text = static_cast<const Ch*>(data);
  int64_t n = 0;
  while ((sourceLen < 0 || n < sourceLen) && text[n] != 0) ++n;
  return {text, size_t(n)};
}

}  // namespace

// The empty text is static, so its address outlives the call, and one UTF-16 zero ends an 8-bit
// reading as well. The address is copied out bytewise because the slot need not be aligned for a
// pointer.
const void* StringSlotData(uint16_t type, const void* slot) {
  static constexpr char16_t kEmpty[1] = {0};
  if (!IsHeapStringDataType(type)) return slot;
  const void* data;
  std::memcpy(&data, slot, sizeof data);
  return data ? data : kEmpty;
}

std::string_view AnsiTextOf(const void* data, int64_t sourceLen) { return TextOf<char>(data, sourceLen); }

WideStringView WideTextOf(const void* data, int64_t sourceLen) { return TextOf<char16_t>(data, sourceLen); }

namespace {

template <class Ch>
std::basic_string_view<Ch> CarriedText(uint16_t type, const TConvertInfo& info) {
  const void* data = StringSlotData(type, info.Source);
  if (!info.WholeSourceLen || info.SourceLen < 0) return TextOf<Ch>(data, info.SourceLen);
  int64_t units = info.SourceLen;
  if (IsHeapStringDataType(type)) {
    // The raw address is loaded again because data already points to the one-unit empty text when
    // it is null; a SourceLen of 10 would then reach past it. For UTF-16, a SizeWord of 6 limits
    // that 10 to 3 units.
    const void* buffer = LoadRef(info.Source);
    units = buffer ? std::min<int64_t>(units, TStringHeap::SizeWord(buffer) / int64_t(sizeof(Ch))) : 0;
  }
  // An in-place slot has no stored size to check against, so the caller's SourceLen must fit it.
  return {static_cast<const Ch*>(data), size_t(units)};
}

}  // namespace

std::string_view SourceAnsiText(uint16_t type, const TConvertInfo& info) { return CarriedText<char>(type, info); }

WideStringView SourceWideText(uint16_t type, const TConvertInfo& info) { return CarriedText<char16_t>(type, info); }

WideString CarriedWideText(uint16_t type, const TConvertInfo& info) {
  if (IsWideStringDataType(type)) return WideString(SourceWideText(type, info));
  return AnsiToWide(SourceAnsiText(type, info));
}

AnsiString CarriedAnsiText(uint16_t type, const TConvertInfo& info) {
  if (IsWideStringDataType(type)) return WideToAnsi(SourceWideText(type, info));
  return AnsiString(SourceAnsiText(type, info));
}

// WholeSourceLen is not consulted here, so text to be interpreted ends at its first zero even if
// the source carries more.
WideString ReadSourceText(uint16_t type, const TConvertInfo& info) {
  const void* data = StringSlotData(type, info.Source);
  if (IsWideStringDataType(type)) return WideString(WideTextOf(data, info.SourceLen));
  return AnsiToWide(AnsiTextOf(data, info.SourceLen));
}

AnsiString ReadSourceAnsiText(uint16_t type, const TConvertInfo& info) {
  const void* data = StringSlotData(type, info.Source);
  if (IsWideStringDataType(type)) return WideToAnsi(WideTextOf(data, info.SourceLen));
  return AnsiString(AnsiTextOf(data, info.SourceLen));
}

TConvertStatus CopyTextToString(uint16_t destType, TConvertInfo& info, const void* text, bool stopAtZero) {
  switch (destType) {
    case dtAStr:
      return TDataConverters::CopyToAStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                         info.DestLen, info.IgnoreConvertErrors, stopAtZero);
    case dtWStr:
      return TDataConverters::CopyToWStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                                         info.DestLen, info.IgnoreConvertErrors, stopAtZero);
    case dtExtAStr:
      return TDataConverters::CopyToExtAStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest,
                                            info.DestOffset, info.DestLen, info.IgnoreConvertErrors, stopAtZero);
    default:
      KD_ASSERT(destType == dtExtWStr, "Not a string type");
      return TDataConverters::CopyToExtWStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest,
                                            info.DestOffset, info.DestLen, info.IgnoreConvertErrors, stopAtZero);
  }
}

}  // namespace tarnell
