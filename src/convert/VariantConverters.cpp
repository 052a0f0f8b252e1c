// Converters from dtVariant (the value of the variant object whose handle
// the slot holds) and from dtGuid (38 characters of GUID text). A variant
// is converted by the variant's own conversions; whatever they refuse
// becomes a status, never an error past the converter.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "convert/DataConverters.h"
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/KdCodePage.h"
#include "core/KdNumeric.h"
#include "core/MemData.h"
#include "core/MemUtils.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

const Variant& SourceValue(const TConvertInfo& info) { return SlotVariant(info.Source).Value(); }

// The variant as a number: a server's bit counts 1 or 0 (as its column
// does), not the Boolean's -1; `bit` holds that number.
const Variant& NumberSource(const TConvertInfo& info, Variant& bit) {
  const Variant& value = SourceValue(info);
  if (value.ServerForm().Form != TValueForm::vfBit) return value;
  bit = Variant(int32_t(value.AsBoolean() ? 1 : 0));
  return bit;
}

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
  Variant bit;
  const Variant& value = NumberSource(info, bit);
  // Text is read as a text column is: a numeric literal, no hexadecimal prefix.
  if (value.IsString()) return TextToInteger(destType, TrimNumberText(value.AsString()), info);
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
  Variant bit;
  const Variant& value = NumberSource(info, bit);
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
  if (destType == dtSQLTimeStamp && kind == varSQLTimeStamp) {
    StoreValue(info.Dest, value.AsSQLTimeStamp());
    return S::csSuccess;
  }
  if (destType == dtSQLTimeStamp && kind == varSQLTimeStampOffset) {
    // The instant's UTC time, as a time stamp with offset gives a time stamp.
    TSQLTimeStampOffset utc;
    if (!TryConvert([&] { SQLTimeStampOffsetToUtc(value.AsSQLTimeStampOffset(), utc); })) {
      if (info.IgnoreConvertErrors) StoreValue(info.Dest, kNullSQLTimeStamp);
      return S::csInvalidDateTimeValue;
    }
    StoreValue(info.Dest, TSQLTimeStamp{utc.Year, utc.Month, utc.Day, utc.Hour, utc.Minute, utc.Second, utc.Fractions});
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

// The variant's decimal or money as the numeric structure of its server
// type's precision and scale (false when it holds no number).
bool VariantNumeric(const Variant& value, SqlNumericStruct& numeric) {
  const TServerForm& form = value.ServerForm();
  return TryConvert([&] {
    BcdToNumeric(value.AsBcd(), numeric);
    unsigned __int128 magnitude = 0;
    for (int i = 15; i >= 0; --i) magnitude = magnitude << 8 | numeric.val[i];
    // The places of the decimal the variant holds to those of its type: zeros added or dropped.
    for (; numeric.scale < form.Scale; ++numeric.scale) magnitude *= 10;
    for (; numeric.scale > form.Scale; --numeric.scale) magnitude /= 10;
    for (int i = 0; i < 16; ++i) numeric.val[i] = uint8_t(magnitude >> (8 * i));
    numeric.precision = form.Precision;
  });
}

// The converter of a server type's own slot to the text type `destType`.
TConvertProcedure TextConverterOf(uint16_t sourceType, uint16_t destType) {
  const bool offset = sourceType == dtSQLTimeStampOffset;
  switch (destType) {
    case dtAStr: return offset ? TDataConverters::SQLTimeStampOffsetToAStr : TDataConverters::SQLTimeStampToAStr;
    case dtWStr: return offset ? TDataConverters::SQLTimeStampOffsetToWStr : TDataConverters::SQLTimeStampToWStr;
    case dtExtAStr: return offset ? TDataConverters::SQLTimeStampOffsetToExtAStr : TDataConverters::SQLTimeStampToExtAStr;
    default: return offset ? TDataConverters::SQLTimeStampOffsetToExtWStr : TDataConverters::SQLTimeStampToExtWStr;
  }
}

// A date, time or time stamp of a server type written by the converter of
// its column: a date by the short date format, a time of day by the long
// time format, each with the type's own fraction digits.
S ServerTimeStampText(uint16_t destType, TConvertInfo& info, const Variant& value) {
  const TServerForm& form = value.ServerForm();
  const TSQLTimeStamp stamp = value.AsSQLTimeStamp();
  const TSQLTimeStampOffset withOffset = value.AsSQLTimeStampOffset();
  const bool offset = value.Type() == varSQLTimeStampOffset;
  TConvertInfo column = info;
  column.Source = offset ? static_cast<const void*>(&withOffset) : static_cast<const void*>(&stamp);
  column.SourceScale = form.Scale;
  if (column.Format.empty()) {
    const TFormatSettings& settings = info.FormatSettingsPtr ? *info.FormatSettingsPtr : ConvertFormatSettings();
    if (form.Form == TValueForm::vfDate) column.Format = settings.ShortDateFormat;
    if (form.Form == TValueForm::vfTime) column.Format = settings.LongTimeFormat;
  }
  const S status = TextConverterOf(offset ? dtSQLTimeStampOffset : dtSQLTimeStamp, destType)(column);
  info.SourceLen = column.SourceLen;
  info.DestLen = column.DestLen;
  return status;
}

// The text of a value of a server type whose text its kind does not give:
// a bit 1 or 0, bytes as two upper-case hexadecimal digits a byte, a GUID
// without braces, a decimal with its scale's decimals, dates and times as
// their columns give them.
std::optional<S> ServerFormText(uint16_t destType, TConvertInfo& info, const Variant& value) {
  switch (value.ServerForm().Form) {
    case TValueForm::vfBit: return CopyNumberText(destType, info, value.AsBoolean() ? u"1" : u"0");
    case TValueForm::vfBytes: {
      if (value.Type() != (varArray | varByte)) return S::csInvalidDataMapping;
      const Bytes& bytes = value.Array()->Data;
      WideString hex(2 * bytes.size(), u'0');
      BytesToHexWide(bytes.data(), hex.data(), bytes.size());
      return CopyNumberText(destType, info, hex);
    }
    case TValueForm::vfGuid: {
      const WideString braced = value.AsString();
      if (braced.size() < 2) return S::csInvalidGUIDValue;
      return CopyNumberText(destType, info, WideStringView(braced).substr(1, braced.size() - 2));
    }
    case TValueForm::vfDecimal: case TValueForm::vfMoney: {
      SqlNumericStruct numeric;
      if (!VariantNumeric(value, numeric)) return S::csInvalidNumericValue;
      const char16_t separator = TextDecimalSeparator(info);
      return CopyDecimalText(destType, info, NumericToText(numeric, separator), separator);
    }
    case TValueForm::vfDate: case TValueForm::vfTime: case TValueForm::vfTimeStamp:
      return ServerTimeStampText(destType, info, value);
    default: return std::nullopt;
  }
}

// A variant that gives no text is csInvalidDataMapping, or with
// IgnoreConvertErrors the empty text. A real's text is a real column's: the
// shortest that reads back as the same value.
S VariantToText(uint16_t destType, TConvertInfo& info) {
  const Variant& value = SourceValue(info);
  if (const std::optional<S> status = ServerFormText(destType, info, value)) return *status;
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
  // The text whole: a U+0000 inside is a character of the value, as in its column.
  info.SourceLen = toWide ? int64_t(wide.size()) : int64_t(ansi.size());
  return CopyTextToString(destType, info, toWide ? static_cast<const void*>(wide.c_str())
                                                 : static_cast<const void*>(ansi.c_str()), false);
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

// The bytes of a value or structure as it lies in memory.
template <class T>
Bytes StructImage(const T& value) {
  Bytes image(sizeof value);
  std::memcpy(image.data(), &value, sizeof value);
  return image;
}

// The image of an integer of a variant kind: its low `size` bytes.
Bytes IntegerImage(uint64_t value, size_t size) {
  Bytes image(size);
  std::memcpy(image.data(), &value, size);
  return image;
}

// A decimal's image: the numeric structure of its type (19 bytes).
Bytes NumericImage(const Variant& value) {
  SqlNumericStruct numeric;
  if (!VariantNumeric(value, numeric)) throw EConvertError(u"Numeric overflow");
  return StructImage(numeric);
}

// The structure of the server type: a date's year, month and day (6 bytes);
// a time's hour, minute, second and fraction in nanoseconds (12 bytes, the
// layout of SQL_SS_TIME2_STRUCT); every other the whole time stamp (16 bytes).
Bytes TimeStampImage(const Variant& value) {
  const TSQLTimeStamp stamp = value.AsSQLTimeStamp();
  switch (value.ServerForm().Form) {
    case TValueForm::vfDate: {
      const uint16_t date[3] = {uint16_t(stamp.Year), stamp.Month, stamp.Day};
      return StructImage(date);
    }
    case TValueForm::vfTime: {
      Bytes time(12, 0);  // the two bytes after the second are padding
      const uint16_t fields[3] = {stamp.Hour, stamp.Minute, stamp.Second};
      std::memcpy(time.data(), fields, sizeof fields);
      std::memcpy(time.data() + 8, &stamp.Fractions, sizeof stamp.Fractions);
      return time;
    }
    default: return StructImage(stamp);
  }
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
      case varCurrency:
        image = value.ServerForm().Form == TValueForm::vfDecimal ? NumericImage(value)
                                                                  : IntegerImage(uint64_t(value.AsCurrency()), 8);
        break;
      case varFMTBcd:
        // A decimal of the core's has no image of its own; a server's decimal its structure.
        known = value.ServerForm().Form == TValueForm::vfDecimal;
        if (known) image = NumericImage(value);
        break;
      case varSQLTimeStamp: image = TimeStampImage(value); break;
      case varSQLTimeStampOffset: image = StructImage(value.AsSQLTimeStampOffset()); break;
      case varBoolean: {
        // A server's bit is the byte its column gives, 1 or 0.
        const uint8_t isTrue = value.ServerForm().Form == TValueForm::vfBit ? 1 : 0xFF;
        image = {uint8_t(value.AsBoolean() ? isTrue : 0)};
        break;
      }
      case varSingle: image = StructImage(float(value.AsDouble())); break;
      case varDouble: case varDate: image = StructImage(value.AsDouble()); break;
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
