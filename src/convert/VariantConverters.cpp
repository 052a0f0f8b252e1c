// Converters from dtVariant (the value of the variant object whose handle
// the slot holds) and from dtGuid (38 characters of GUID text). A variant
// is converted by the variant's own conversions; whatever they refuse
// becomes a status, never an error past the converter.
#include <algorithm>
#include <utility>

#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"
#include "core/MemUtils.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

const Variant& SourceValue(const TConvertInfo& info) { return SlotVariant(info.Source).Value(); }

// Runs one of the variant's conversions; false when it refuses.
template <class Conversion>
bool TryConvert(Conversion conversion) {
  try {
    conversion();
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

S VariantToInteger(uint16_t destType, TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  Int128 number = 0;
  const bool converted = TryConvert([&] {
    switch (destType) {
      case dtUInt32: case dtInt64: number = value.AsInt64(); break;
      case dtUInt64: number = value.AsUInt64(); break;
      default: number = value.AsInteger(); break;
    }
  });
  if (!converted) {
    if (info.IgnoreConvertErrors) StoreInteger(destType, info.Dest, 0, true);
    return S::csInvalidIntegerValue;
  }
  return StoreInteger(destType, info.Dest, number, info.IgnoreConvertErrors);
}

// The reals, dtBCD and dtFMTBCD take the variant as a real; a refusal
// carries zero through the destination's rule under IgnoreConvertErrors.
S VariantToReal(uint16_t destType, TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  double number = 0;
  const bool converted = TryConvert([&] { number = value.AsDouble(); });
  if (!converted && !info.IgnoreConvertErrors) return S::csInvalidNumericValue;
  S status = S::csSuccess;
  switch (destType) {
    case dtSingle: StoreValue(info.Dest, RoundToSingle(number)); break;
    case dtFloat: StoreValue(info.Dest, number); break;
    case dtExtended: StoreExtended(info.Dest, number); break;
    case dtBCD: status = RealToBCD(info, number); break;
    default: status = RealToFMTBCD(info, number); break;
  }
  return converted ? status : S::csInvalidNumericValue;
}

S VariantToBool(TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  bool flag = false;
  const bool converted = TryConvert([&] { flag = value.AsBoolean(); });
  if (converted || info.IgnoreConvertErrors) StoreValue(info.Dest, int16_t(flag ? -1 : 0));
  return converted ? S::csSuccess : S::csInvalidBooleanValue;
}

// The variant as a date-time (days since 1899-12-30) and its pair.
S VariantToDateOrTime(uint16_t destType, TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  // A time stamp goes to a time stamp whole: through a date-time its
  // fraction would keep only milliseconds.
  const VarType kind = value.Type();
  if (destType == dtSQLTimeStamp && (kind == varSQLTimeStamp || kind == varSQLTimeStampOffset)) {
    StoreValue(info.Dest, value.AsSQLTimeStamp());
    return S::csSuccess;
  }
  double days = 0;
  TTimeStamp pair;
  TSQLTimeStamp stamp;
  bool converted = TryConvert([&] { days = value.AsDouble(); }) && TryDateTimeToTimeStamp(days, pair);
  if (converted && destType == dtSQLTimeStamp) converted = TryPairToSQLTimeStamp(pair, stamp);
  if (!converted) {
    if (info.IgnoreConvertErrors) {
      switch (destType) {
        case dtDate: case dtTime: StoreValue(info.Dest, int32_t(0)); break;
        case dtDateTime: StoreValue(info.Dest, 0.0); break;
        default: StoreValue(info.Dest, kNullSQLTimeStamp); break;
      }
    }
    return S::csInvalidDateTimeValue;
  }
  S status = S::csSuccess;
  switch (destType) {
    case dtDate:
      if (pair.Time != 0) status = S::csDataTruncated;
      if (status == S::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, pair.Date);
      break;
    case dtTime:
      if (pair.Date != 0 && pair.Date != kDateDelta) status = S::csDataTruncated;
      if (status == S::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, pair.Time);
      break;
    case dtDateTime: StoreValue(info.Dest, PairToMSecs(pair)); break;
    default: StoreValue(info.Dest, stamp); break;
  }
  return status;
}

// A variant that gives no text is csInvalidDataMapping, or with
// IgnoreConvertErrors the empty text. A real's text is a real column's: the
// shortest that reads back as the same value.
S VariantToText(uint16_t destType, TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  if (value.Type() == varSingle || value.Type() == varDouble) {
    const char16_t separator = TextDecimalSeparator(info);
    const double real = value.AsDouble();
    return CopyDecimalText(destType, info,
                           value.Type() == varSingle ? ShortestRealText(float(real), separator)
                                                     : ShortestRealText(real, separator),
                           separator);
  }
  WideString wide;
  AnsiString ansi;
  const bool toWide = IsWideStringDataType(destType);
  const bool converted = TryConvert([&] {
    if (toWide)
      wide = value.AsString();
    else
      ansi = value.AsAnsiString();
  });
  if (!converted && !info.IgnoreConvertErrors) return S::csInvalidDataMapping;
  info.SourceLen = -1;
  return CopyTextToString(destType, info, toWide ? static_cast<const void*>(wide.c_str())
                                                 : static_cast<const void*>(ansi.c_str()));
}

S VariantToByteType(uint16_t destType, TConvertInfo& info) {
  Bytes image;
  const S status = TDataConverters::VariantDataImage(SourceValue(info), image);
  info.SourceLen = int64_t(image.size());
  if (image.empty()) {
    info.DestLen = info.DestOffset;
    return status;
  }
  return CopyBytesToByteType(destType, info, image.data());
}

S VariantTo(uint16_t destType, TConvertInfo& info) {
  switch (destType) {
    case dtSingle: case dtFloat: case dtExtended: case dtBCD: case dtFMTBCD: return VariantToReal(destType, info);
    case dtBool: return VariantToBool(info);
    case dtDate: case dtTime: case dtDateTime: case dtSQLTimeStamp: return VariantToDateOrTime(destType, info);
    case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr: return VariantToText(destType, info);
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case dtBlob: return VariantToByteType(destType, info);
    default: return VariantToInteger(destType, info);
  }
}

// The GUID text as 16 bytes into a byte destination of DestLen bytes.
S GuidToByteType(uint16_t destType, TConvertInfo& info) {
  const auto* text = static_cast<const char*>(info.Source);
  switch (destType) {
    case dtBytes:
      return TDataConverters::GuidTextToBytes(text, info.SourceLen, info.IgnoreConvertErrors, info.DestLen, info.Dest);
    case dtVarBytes: {
      auto* slot = static_cast<uint8_t*>(info.Dest);
      const S status =
          TDataConverters::GuidTextToBytes(text, info.SourceLen, info.IgnoreConvertErrors, info.DestLen, slot + 2);
      // The length word never claims more bytes than were written.
      if (status == S::csSuccess || info.IgnoreConvertErrors)
        StoreValue(slot, uint16_t(std::clamp<int64_t>(info.DestLen, 0, 16)));
      return status;
    }
    default: {
      uint8_t bytes[16];
      const S status = TDataConverters::GuidTextToBytes(text, info.SourceLen, info.IgnoreConvertErrors, 16, bytes);
      if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
      info.SourceLen = 16;
      const S copied = TDataConverters::CopyToExtVarBytes(info.StringHeap, bytes, 0, info.SourceLen, info.Dest, 0,
                                                          info.DestLen, info.IgnoreConvertErrors);
      return status != S::csSuccess ? status : copied;
    }
  }
}

S GuidTo(uint16_t destType, TConvertInfo& info) {
  switch (destType) {
    case dtAStr: case dtExtAStr: return CopyTextToString(destType, info, info.Source);
    case dtWStr: case dtExtWStr: {
      // Only the 8-bit copies take an offset: the wide one starts at the text's beginning.
      const int64_t offset = std::exchange(info.SourceOffset, 0);
      const S status = CopyNumberText(destType, info, AnsiToWide(AnsiTextOf(info.Source, info.SourceLen)));
      info.SourceOffset = offset;
      return status;
    }
    default: return GuidToByteType(destType, info);
  }
}

S ValueSourceTo(uint16_t type, uint16_t destType, TConvertInfo& info) {
  return type == dtVariant ? VariantTo(destType, info) : GuidTo(destType, info);
}

// The image of an integer of a variant kind: its low `size` bytes.
Bytes IntegerImage(uint64_t value, size_t size) {
  Bytes image(size);
  std::memcpy(image.data(), &value, size);
  return image;
}

template <class T>
Bytes RealImage(T value) {
  Bytes image(sizeof value);
  std::memcpy(image.data(), &value, sizeof value);
  return image;
}

}  // namespace

TConvertStatus TDataConverters::VariantDataImage(const Variant& value, Bytes& image) {
  image.clear();
  const VarType type = value.Type();
  bool known = true;
  const bool converted = TryConvert([&] {
    switch (type) {
      case varEmpty: case varNull: break;
      case varShortInt: image = IntegerImage(uint64_t(value.AsInt64()), 1); break;
      case varSmallint: image = IntegerImage(uint64_t(value.AsInt64()), 2); break;
      case varInteger: image = IntegerImage(uint64_t(value.AsInt64()), 4); break;
      case varInt64: image = IntegerImage(uint64_t(value.AsInt64()), 8); break;
      case varByte: image = IntegerImage(value.AsUInt64(), 1); break;
      case varWord: image = IntegerImage(value.AsUInt64(), 2); break;
      case varLongWord: image = IntegerImage(value.AsUInt64(), 4); break;
      case varUInt64: image = IntegerImage(value.AsUInt64(), 8); break;
      case varCurrency: image = IntegerImage(uint64_t(value.AsCurrency()), 8); break;
      case varBoolean: image = {uint8_t(value.AsBoolean() ? 0xFF : 0)}; break;
      case varSingle: image = RealImage(float(value.AsDouble())); break;
      case varDouble: case varDate: image = RealImage(value.AsDouble()); break;
      case varOleStr: case varUString: {
        const WideString text = value.AsString();
        image.resize(2 * text.size() + 2);
        std::memcpy(image.data(), text.c_str(), image.size());
        break;
      }
      case varString: {
        const AnsiString text = value.AsAnsiString();
        image.assign(text.c_str(), text.c_str() + text.size() + 1);
        break;
      }
      default:
        // Of the arrays only a byte array has an image of its own.
        known = type == (varArray | varByte);
        if (known) image = value.Array()->Data;
        break;
    }
  });
  if (converted && known) return TConvertStatus::csSuccess;
  image.clear();
  return TConvertStatus::csInvalidDataMapping;
}

// Braces and hyphens are dropped; what remains must be 32 hexadecimal
// digits, read in order (the bytes keep the digits' order).
TConvertStatus TDataConverters::GuidTextToBytes(const char* text, int64_t sourceLen, bool ignoreConvertErrors,
                                                int64_t destLen, void* dest) {
  std::string_view guid = AnsiTextOf(text, sourceLen);
  if (guid.starts_with('{')) guid = guid.substr(1, 36);
  WideString digits;
  for (char c : guid)
    if (c != '-') digits += char16_t(uint8_t(c));
  uint8_t bytes[16] = {};
  const bool hex = digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  });
  TConvertStatus status = TConvertStatus::csSuccess;
  if (!hex) status = TConvertStatus::csInvalidGUIDValue;
  else if (destLen < 16) status = TConvertStatus::csBinaryTruncated;
  if (status != TConvertStatus::csSuccess && !ignoreConvertErrors) return status;
  if (hex) HexWideToBytes(digits, bytes, 16);
  // The substitute of a cut GUID is its first bytes, never a success.
  std::memcpy(dest, bytes, size_t(std::clamp<int64_t>(destLen, 0, 16)));
  return status;
}

#define KD_DEFINE_VARIANT_GUID_CONVERTER(S, D) \
  TConvertStatus TDataConverters::S##To##D(TConvertInfo& info) { return ValueSourceTo(dt##S, dt##D, info); }
KD_VARIANT_GUID_CONVERTERS(KD_DEFINE_VARIANT_GUID_CONVERTER)
#undef KD_DEFINE_VARIANT_GUID_CONVERTER

}  // namespace tarnell
