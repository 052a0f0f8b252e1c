// One converter call, looked up by name as the registry does, on a source
// slot and a destination slot pre-filled with a marker (so an untouched
// destination shows), with the string heap, blob and variant object that
// heap-held, blob and variant slots need. Results render as text so that
// tables of cases compare in one line.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "convert/DataConverterCatalog.h"
#include "convert/ValueSteps.h"
#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"

namespace tarnell {

class ValueConversion {
 public:
  static constexpr uint8_t kFill = 0xCC;

  explicit ValueConversion(std::string_view name) : FName(name), FProc(FindDataConverter(name)) {
    FSource.assign(512, 0);
    FDest.assign(512, kFill);
    FInfo.Source = FSource.data();
    FInfo.Dest = FDest.data();
    FInfo.StringHeap = &FHeap;
    FInfo.SourceLen = -1;
  }
  ValueConversion(const ValueConversion&) = delete;

  // A fixed-size source value.
  template <class T>
  ValueConversion& Source(const T& value) {
    std::memcpy(FSource.data(), &value, sizeof value);
    return *this;
  }
  // Raw source bytes in the slot (their count into SourceLen).
  ValueConversion& SourceBytes(std::string_view bytes) {
    if (bytes.size() > FSource.size()) FSource.resize(bytes.size());
    FInfo.Source = FSource.data();
    std::memcpy(FSource.data(), bytes.data(), bytes.size());
    FInfo.SourceLen = int64_t(bytes.size());
    return *this;
  }
  // A dtVarBytes image in the slot, or for dtExtVarBytes in a heap buffer
  // (none for `null`).
  ValueConversion& SourceVarBytes(uint16_t type, std::string_view bytes, bool null = false) {
    std::string image(2, '\0');
    const uint16_t length = uint16_t(bytes.size());
    std::memcpy(image.data(), &length, 2);
    image += bytes;
    if (type == dtVarBytes) return SourceBytes(image);
    void* buf = null ? nullptr : FHeap.NewBuf(int64_t(image.size()));
    if (buf) std::memcpy(buf, image.data(), image.size());
    StoreValue(FSource.data(), buf);
    return *this;
  }
  // Text in a string slot of `type`: 8-bit types take the bytes as they are,
  // UTF-16 types the text's UTF-8 decoded. A terminating zero follows; `len`
  // goes into SourceLen. The Ext kinds get a heap buffer (none for `null`).
  ValueConversion& Text(uint16_t type, std::string_view text, int64_t len = -1, bool null = false) {
    FInfo.SourceLen = len;
    std::vector<uint8_t> image;
    if (type == dtWStr || type == dtExtWStr) {
      const WideString wide = Utf8ToUtf16(text) + u'\0';
      image.assign(reinterpret_cast<const uint8_t*>(wide.data()),
                   reinterpret_cast<const uint8_t*>(wide.data()) + 2 * wide.size());
    } else {
      image.assign(text.begin(), text.end());
      image.push_back(0);
    }
    if (type == dtAStr || type == dtWStr) {
      std::memcpy(FSource.data(), image.data(), image.size());
    } else {
      void* buf = null ? nullptr : FHeap.NewBuf(int64_t(image.size()));
      if (buf) std::memcpy(buf, image.data(), image.size());
      StoreValue(FSource.data(), buf);
    }
    return *this;
  }
  // A blob source or destination slot.
  ValueConversion& SourceBlob(std::string_view bytes, bool unicode = false) {
    FSourceBlob = MakeShared<TBlob>(unicode);
    FSourceBlob->Write(0, int64_t(bytes.size()), bytes.data());
    StoreValue<void*>(FSource.data(), FSourceBlob->GCHandle());
    return *this;
  }
  ValueConversion& SourceVariant(Variant value) {
    FSourceVariant = MakeShared<TVariantObject>(std::move(value));
    StoreValue<void*>(FSource.data(), FSourceVariant->GCHandle());
    return *this;
  }
  ValueConversion& HeapDest() {
    StoreValue<void*>(FDest.data(), nullptr);
    return *this;
  }
  // A heap destination that already holds `bytes` (the Ext text kinds get a
  // terminating zero, dtExtVarBytes a length word).
  ValueConversion& HeapDest(std::string_view bytes, bool varBytes = false) {
    auto* buf = static_cast<uint8_t*>(FHeap.NewBuf(int64_t(bytes.size()) + 2));
    if (varBytes) {
      StoreValue(buf, uint16_t(bytes.size()));
      std::memcpy(buf + 2, bytes.data(), bytes.size());
    } else {
      std::memcpy(buf, bytes.data(), bytes.size());
      buf[bytes.size()] = buf[bytes.size() + 1] = 0;
    }
    StoreValue<void*>(FDest.data(), buf);
    return *this;
  }
  ValueConversion& DestBytes(std::string_view bytes) {
    std::memcpy(FDest.data(), bytes.data(), bytes.size());
    return *this;
  }
  ValueConversion& BlobDest(bool unicode = false, std::string_view before = {}) {
    FDestBlob = MakeShared<TBlob>(unicode);
    FDestBlob->Write(0, int64_t(before.size()), before.data());
    StoreValue<void*>(FDest.data(), FDestBlob->GCHandle());
    return *this;
  }
  ValueConversion& VariantDest() {
    FDestVariant = MakeShared<TVariantObject>();
    StoreValue<void*>(FDest.data(), FDestVariant->GCHandle());
    return *this;
  }
  ValueConversion& Lengths(int64_t sourceOffset, int64_t destOffset, int64_t destLen) {
    FInfo.SourceOffset = sourceOffset;
    FInfo.DestOffset = destOffset;
    FInfo.DestLen = destLen;
    return *this;
  }
  ValueConversion& DestLen(int64_t len) {
    FInfo.DestLen = len;
    return *this;
  }
  ValueConversion& Ignore(bool ignore = true) {
    FInfo.IgnoreConvertErrors = ignore;
    return *this;
  }
  ValueConversion& Settings(const TFormatSettings& settings) {
    FInfo.FormatSettingsPtr = &settings;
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
  bool Untouched() const {
    for (uint8_t b : FDest)
      if (b != kFill) return false;
    return true;
  }
  // The destination as text: 8-bit text and bytes as they are, UTF-16 text
  // as UTF-8; `count` units (DestLen when negative); "-" when untouched.
  std::string Rendered(uint16_t type, int64_t count = -1) const {
    if (Untouched()) return "-";
    if (count < 0) count = FInfo.DestLen;
    const uint8_t* data = FDest.data();
    switch (type) {
      case dtExtAStr: case dtExtWStr: case dtExtVarBytes: data = LoadValue<const uint8_t*>(FDest.data()); break;
      default: break;
    }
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
  TBlob& DestBlob() const { return *FDestBlob; }
  std::string BlobContent() const {
    std::string bytes(size_t(FDestBlob->Size()), '\0');
    FDestBlob->Read(0, int64_t(bytes.size()), bytes.data());
    return bytes;
  }
  const Variant& DestVariant() const { return FDestVariant->Value(); }

 private:
  std::string FName;
  TConvertProcedure FProc;
  TConvertInfo FInfo;
  std::vector<uint8_t> FSource;
  std::vector<uint8_t> FDest;
  TStringHeap FHeap;
  Ref<TBlob> FSourceBlob, FDestBlob;
  Ref<TVariantObject> FSourceVariant, FDestVariant;
};

}  // namespace tarnell
