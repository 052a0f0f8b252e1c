// One call of a converter, looked up by name as the registry does, with a
// source slot, a destination slot pre-filled with a marker (so an untouched
// destination shows), and the string heap, blobs and variant objects that
// heap-held, blob and variant slots need. Results can render as text so that
// tables of cases compare in one line.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "convert/DataConverterCatalog.h"
#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "core/Blob.h"
#include "core/KdDateUtils.h"
#include "core/MemData.h"

namespace tarnell {

// Bytes as upper-case hexadecimal, for one-line comparisons.
inline std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The day number of a date in the converters' date form.
inline int32_t DayNumber(int y, int m, int d) {
  TDateTime date;
  EXPECT_TRUE(TryMakeDate(y, m, d, date));
  return int32_t(date) + kDateDelta;
}

// Up to `maxLength` characters drawn from `alphabet`, for the robustness runs.
inline std::string RandomText(std::mt19937_64& random, size_t maxLength, std::string_view alphabet) {
  std::string text;
  const size_t length = random() % (maxLength + 1);
  for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

// An integer slot of `type` read back as text (Bool as its 16-bit value).
inline std::string IntegerSlotText(uint16_t type, const uint8_t* slot) {
  switch (type) {
    case dtInt8: return std::to_string(LoadValue<int8_t>(slot));
    case dtUInt8: return std::to_string(LoadValue<uint8_t>(slot));
    case dtInt16: case dtBool: return std::to_string(LoadValue<int16_t>(slot));
    case dtUInt16: return std::to_string(LoadValue<uint16_t>(slot));
    case dtInt32: return std::to_string(LoadValue<int32_t>(slot));
    case dtUInt32: return std::to_string(LoadValue<uint32_t>(slot));
    case dtInt64: return std::to_string(LoadValue<int64_t>(slot));
    default: return std::to_string(LoadValue<uint64_t>(slot));
  }
}

class ConversionCall {
 public:
  static constexpr uint8_t kFill = 0xCC;

  explicit ConversionCall(std::string_view name) : ConversionCall(name, FindDataConverter(name)) {}
  // A converter found by the caller (converters of other catalogues).
  ConversionCall(std::string_view name, TConvertProcedure proc) : FName(name), FProc(proc) {
    FDest.assign(512, kFill);
    FInfo.Dest = FDest.data();
    FInfo.StringHeap = &FHeap;
  }
  ConversionCall(const ConversionCall&) = delete;

  template <class T>
  ConversionCall& Source(T value) {
    FSource.assign(sizeof value + 16, 0);
    std::memcpy(FSource.data(), &value, sizeof value);
    FInfo.Source = FSource.data();
    return *this;
  }
  ConversionCall& SourceBytes(const void* data, size_t size) {
    FSource.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    FInfo.Source = FSource.data();
    return *this;
  }
  // Raw bytes as the source record; their count goes into SourceLen.
  ConversionCall& SourceImage(std::string_view bytes) {
    std::string padded(bytes);
    padded.resize(bytes.size() + 16, '\0');
    SourceBytes(padded.data(), padded.size());
    FInfo.SourceLen = int64_t(bytes.size());
    return *this;
  }
  // A dtVarBytes image in the slot, or for dtExtVarBytes in a heap buffer
  // (none for `null`).
  ConversionCall& SourceVarBytes(uint16_t type, std::string_view bytes, bool null = false) {
    std::string image(2, '\0');
    StoreValue(image.data(), uint16_t(bytes.size()));
    image += bytes;
    if (type == dtVarBytes) return SourceImage(image);
    return SourceHeapBuffer(null ? std::string_view() : std::string_view(image), null);
  }
  // Text in a string slot of `type`: 8-bit types take the bytes as they are,
  // UTF-16 types the text's UTF-8 decoded; a terminating zero follows and
  // `len` goes into SourceLen. The Ext kinds get a heap buffer (none for `null`).
  ConversionCall& SourceText(uint16_t type, std::string_view text, int64_t len = -1, bool null = false) {
    std::string image;
    if (type == dtWStr || type == dtExtWStr) {
      const WideString wide = Utf8ToUtf16(text);
      image.assign(reinterpret_cast<const char*>(wide.c_str()), 2 * wide.size() + 2);
    } else {
      image.assign(text.data(), text.size());
      image.push_back('\0');
    }
    if (type == dtAStr || type == dtWStr) image.resize(image.size() + 512, '\0');
    if (type == dtAStr || type == dtWStr)
      SourceBytes(image.data(), image.size());
    else
      SourceHeapBuffer(image, null);
    FInfo.SourceLen = len;
    return *this;
  }
  // SourceLen is the text's whole length (WholeSourceLen).
  ConversionCall& Whole() {
    FInfo.WholeSourceLen = true;
    return *this;
  }
  ConversionCall& SourceBlob(std::string_view bytes, bool unicode = false) {
    FSourceBlob = MakeShared<TBlob>(unicode);
    FSourceBlob->Write(0, int64_t(bytes.size()), bytes.data());
    return Source<void*>(FSourceBlob.Get());
  }
  ConversionCall& SourceVariant(Variant value) {
    FSourceVariant = MakeShared<TVariantObject>(std::move(value));
    return Source<void*>(FSourceVariant.Get());
  }
  ConversionCall& SourceExtended(long double value) {
    FSource.assign(16, 0);
    StoreExtended(FSource.data(), value);
    FInfo.Source = FSource.data();
    return *this;
  }
  ConversionCall& DestLen(int64_t len, int32_t scale = 0) {
    FInfo.DestLen = len;
    FInfo.DestScale = scale;
    return *this;
  }
  ConversionCall& Lengths(int64_t sourceOffset, int64_t destOffset, int64_t destLen) {
    FInfo.SourceOffset = sourceOffset;
    FInfo.DestOffset = destOffset;
    FInfo.DestLen = destLen;
    return *this;
  }
  ConversionCall& SourceScale(int32_t scale) {
    FInfo.SourceScale = scale;
    return *this;
  }
  ConversionCall& Ignore(bool ignore = true) {
    FInfo.IgnoreConvertErrors = ignore;
    return *this;
  }
  ConversionCall& Settings(const TFormatSettings& settings) {
    FInfo.FormatSettingsPtr = &settings;
    return *this;
  }
  // Heap-held text and byte destinations start without a buffer.
  ConversionCall& HeapDest() {
    std::memset(FDest.data(), 0, sizeof(void*));
    return *this;
  }
  // A heap destination that already holds `bytes` (the Ext text kinds get a
  // terminating zero, dtExtVarBytes a length word).
  ConversionCall& HeapDest(std::string_view bytes, bool varBytes = false) {
    auto* buf = static_cast<uint8_t*>(FHeap.NewBuf(int64_t(bytes.size()) + 2));
    const size_t at = varBytes ? 2 : 0;
    if (varBytes) StoreValue(buf, uint16_t(bytes.size()));
    std::memcpy(buf + at, bytes.data(), bytes.size());
    if (!varBytes) buf[bytes.size()] = buf[bytes.size() + 1] = 0;
    StoreValue<void*>(FDest.data(), buf);
    return *this;
  }
  // The destination's first bytes.
  ConversionCall& DestBytes(std::string_view bytes) {
    std::memcpy(FDest.data(), bytes.data(), bytes.size());
    return *this;
  }
  ConversionCall& BlobDest(bool unicode = false, std::string_view before = {}) {
    FBlob = MakeShared<TBlob>(unicode);
    FBlob->Write(0, int64_t(before.size()), before.data());
    StoreValue<void*>(FDest.data(), FBlob.Get());
    return *this;
  }
  ConversionCall& VariantDest() {
    FVariant = MakeShared<TVariantObject>();
    StoreValue<void*>(FDest.data(), FVariant.Get());
    return *this;
  }

  TConvertStatus Run() {
    EXPECT_NE(FProc, nullptr) << "no converter " << FName;
    if (!FProc) return TConvertStatus::csInvalidDataMapping;
    return FProc(FInfo);
  }

  TConvertInfo& Info() { return FInfo; }
  const uint8_t* Dest() const { return FDest.data(); }
  template <class T>
  T Result() const {
    return LoadValue<T>(FDest.data());
  }
  long double ResultExtended() const { return LoadExtended(FDest.data()); }
  const TBcd& ResultBcd() const { return BcdSlot(FDest.data()); }
  // True when not one byte of the destination slot was written.
  bool Untouched() const {
    for (uint8_t b : FDest)
      if (b != kFill) return false;
    return true;
  }
  // The text left in a text destination of that type.
  std::string Text(uint16_t type) const {
    switch (type) {
      case dtAStr: return reinterpret_cast<const char*>(FDest.data());
      case dtExtAStr: return LoadValue<const char*>(FDest.data());
      case dtWStr: return Utf16ToUtf8(reinterpret_cast<const char16_t*>(FDest.data()));
      default: return Utf16ToUtf8(LoadValue<const char16_t*>(FDest.data()));
    }
  }
  // The destination as text: 8-bit text and bytes as they are, UTF-16 text
  // as UTF-8; `count` units (DestLen when negative) and, for text, the
  // terminator; "-" when untouched, "(null)" for a heap slot without a buffer.
  std::string Rendered(uint16_t type, int64_t count = -1) const {
    if (Untouched()) return "-";
    if (count < 0) count = FInfo.DestLen;
    const bool heap = type == dtExtAStr || type == dtExtWStr || type == dtExtVarBytes;
    const auto* data = heap ? LoadValue<const uint8_t*>(FDest.data()) : FDest.data();
    if (!data) return "(null)";
    switch (type) {
      case dtWStr: case dtExtWStr:
        return Utf16ToUtf8(WideStringView(reinterpret_cast<const char16_t*>(data), size_t(count) + 1));
      case dtVarBytes: case dtExtVarBytes:
        return std::to_string(LoadValue<uint16_t>(data)) + ":" +
               std::string(reinterpret_cast<const char*>(data) + 2, size_t(count));
      default:
        return std::string(reinterpret_cast<const char*>(data), size_t(count) + (type == dtBytes ? 0 : 1));
    }
  }
  TBlob& Blob() const { return *FBlob; }
  std::string BlobContent() const {
    std::string bytes(size_t(FBlob->Size()), '\0');
    FBlob->Read(0, int64_t(bytes.size()), bytes.data());
    return bytes;
  }
  const Variant& VariantValue() const { return FVariant->Value(); }

 private:
  std::string FName;
  TConvertProcedure FProc;
  TConvertInfo FInfo;
  std::vector<uint8_t> FSource;
  std::vector<uint8_t> FDest;
  TStringHeap FHeap;
  Ref<TBlob> FBlob, FSourceBlob;
  Ref<TVariantObject> FVariant, FSourceVariant;

  // A heap buffer holding `image` as the source slot's reference.
  ConversionCall& SourceHeapBuffer(std::string_view image, bool null) {
    void* buf = null ? nullptr : FHeap.NewBuf(int64_t(image.size()));
    if (buf) std::memcpy(buf, image.data(), image.size());
    return Source<void*>(buf);
  }
};

}  // namespace tarnell
