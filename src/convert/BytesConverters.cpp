// Converters from byte strings: dtBytes (SourceLen bytes at Source),
// dtVarBytes (a 16-bit length word, then the bytes) and dtExtVarBytes (the
// same in a string-heap buffer; a slot without a buffer is an empty value).
// The bytes are read as the image of a fixed-size value, as text (the bytes
// are the characters), as a slice copied into bytes, a blob or a byte array,
// or as the 16 bytes of a GUID.
#include <algorithm>

#include "convert/DataConverters.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/MemData.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

// The bytes as text, no code page involved. A dtBytes value is padded with
// zeros, which are dropped; the others are taken whole (a zero inside still
// ends the text at the copy).
S BytesToString(uint16_t sourceType, uint16_t destType, TConvertInfo& info) {
  const TByteSource source = ByteSourceOf(sourceType, info);
  const bool trimZeros = sourceType == dtBytes;
  info.SourceLen = -1;
  if (IsWideStringDataType(destType)) {
    WideString text(size_t(source.Length / 2), u'\0');
    std::memcpy(text.data(), source.Data, 2 * text.size());
    if (trimZeros) text.erase(text.find_last_not_of(u'\0') + 1);
    return CopyTextToString(destType, info, text.c_str());
  }
  AnsiString text(reinterpret_cast<const char*>(source.Data), size_t(source.Length));
  if (trimZeros) text.erase(text.find_last_not_of('\0') + 1);
  return CopyTextToString(destType, info, text.c_str());
}

S BytesToVariant(const TByteSource& source, TConvertInfo& info) {
  KD_ASSERT(info.SourceOffset >= 0, "Negative conversion offset");
  const int64_t offset = std::min(info.SourceOffset, source.Length);
  info.SourceLen = source.Length - offset;
  SlotVariant(info.Dest).SetValue(Variant::FromBytes(source.Data + offset, size_t(info.SourceLen)));
  return S::csSuccess;
}

// The 16 bytes in their stored order as GUID text. Another length is no
// GUID: with IgnoreConvertErrors the all-zero GUID is written and the status
// still says so.
S BytesToGuid(const TByteSource& source, TConvertInfo& info) {
  const bool valid = source.Length == 16;
  if (!valid && !info.IgnoreConvertErrors) return S::csInvalidGUIDValue;
  int64_t destLen = 38;
  const S copied = TDataConverters::CopyStringToAStr(valid ? GuidBytesToText(source.Data) : AnsiString(kNullGuidText),
                                                     info.SourceLen, info.Dest, destLen, info.IgnoreConvertErrors);
  return valid ? copied : S::csInvalidGUIDValue;
}

S BytesTo(uint16_t sourceType, uint16_t destType, TConvertInfo& info) {
  const TByteSource source = ByteSourceOf(sourceType, info);
  if (FixedImageSize(destType) > 0)
    return StoreFixedImage(destType, info, source.Data, source.Length, false, S::csInvalidBinaryValue);
  if (IsStringDataType(destType)) return BytesToString(sourceType, destType, info);
  if (destType == dtVariant) return BytesToVariant(source, info);
  if (destType == dtGuid) {
    const S status = BytesToGuid(source, info);
    if (sourceType != dtBytes) info.SourceLen = source.Length;
    return status;
  }
  info.SourceLen = source.Length;
  return CopyBytesToByteType(destType, info, source.Data);
}

}  // namespace

#define KD_DEFINE_BYTES_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return BytesTo(dt##S, dt##D, info); }
KD_BYTES_CONVERTERS(KD_DEFINE_BYTES_CONVERTER)
#undef KD_DEFINE_BYTES_CONVERTER

}  // namespace tarnell
