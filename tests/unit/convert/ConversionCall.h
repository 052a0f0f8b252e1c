// One call of a converter, looked up by name as the registry does, with a
// source slot, a destination slot pre-filled with a marker (so an untouched
// destination shows), and the string heap, blob and variant object that
// heap-held, blob and variant destinations need.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "convert/DataConverterCatalog.h"
#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "core/Blob.h"
#include "core/MemData.h"

namespace tarnell {

class ConversionCall {
 public:
  static constexpr uint8_t kFill = 0xCC;

  explicit ConversionCall(std::string_view name) : FName(name), FProc(FindDataConverter(name)) {
    FDest.assign(256, kFill);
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
  ConversionCall& BlobDest() {
    FBlob = MakeShared<TBlob>(false);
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
  TBlob& Blob() const { return *FBlob; }
  const Variant& VariantValue() const { return FVariant->Value(); }

 private:
  std::string FName;
  TConvertProcedure FProc;
  TConvertInfo FInfo;
  std::vector<uint8_t> FSource;
  std::vector<uint8_t> FDest;
  TStringHeap FHeap;
  Ref<TBlob> FBlob;
  Ref<TVariantObject> FVariant;
};

}  // namespace tarnell
