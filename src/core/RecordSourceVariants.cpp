// TData: field values as variants. Every store checks the value against the
// stored type's range and raises a conversion error instead of wrapping.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/FormatSettings.h"
#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "core/KdFunctions.h"
#include "core/KdNumeric.h"
#include "core/MemUtils.h"
#include "core/RecordBuffer.h"
#include "core/RecordSource.h"

namespace tarnell {

namespace {

// Being noreturn, it can end a branch that gives no value, as in IntegerOf or where
// PutDataAsVariant leaves its real number unset.
[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }

// Text up to its zero, at most `length` units (none: no bound); an `exact`
// length is the text's own, zeros inside included.
template <class Char>
std::basic_string<Char> TextOf(const Char* text, int64_t length, bool exact = false) {
  // A null heap reference reads as empty text.
  if (!text) return {};
  // An exact length must not be negative, because it is cast to size_t without a check.
  if (exact) return std::basic_string<Char>(text, size_t(length));
  // The bound is tested before the unit is read, so text that fills its slot without a closing
  // zero is not read past its end.
  size_t n = 0;
  while ((length < 0 || n < size_t(length)) && text[n] != 0) ++n;
  return std::basic_string<Char>(text, n);
}

// The value of a text slot (in place or a heap reference).
Variant TextVariant(const void* dataBuf, uint16_t dataType, int64_t length, bool exact, bool trim) {
  // The heap types hold a pointer in the slot and the others hold the characters there, so only
  // the former load a reference first.
  if (dataType == dtAStr || dataType == dtExtAStr) {
    const char* text = dataType == dtExtAStr ? LoadRef<const char>(dataBuf) : static_cast<const char*>(dataBuf);
    std::string s = TextOf(text, length, exact);
    return Variant::FromAnsi(trim ? TrimTrailingControls(std::move(s)) : std::move(s));
  }
  const char16_t* text =
      dataType == dtExtWStr ? LoadRef<const char16_t>(dataBuf) : static_cast<const char16_t*>(dataBuf);
  WideString s = TextOf(text, length, exact);
  return Variant(trim ? TrimTrailingControls(std::move(s)) : std::move(s));
}

// The units of a value's text as a text field of this type holds it.
int64_t TextUnits(const Variant& value, uint16_t dataType) {
  // Bytes are counted for the ANSI types and 16-bit units for the wide ones, so a character
  // outside the basic plane counts as two in a wide field.
  if (dataType == dtAStr || dataType == dtExtAStr) return int64_t(value.AsAnsiString().size());
  return int64_t(value.AsString().size());
}

// A signed decimal (or "$"/"0x" hexadecimal) integer text, whole.
int64_t IntegerText(const Variant& value) {
  const WideString text = Trim(value.AsString());
  const bool negative = !text.empty() && text[0] == u'-';
  // The sign is taken off first and the rest is parsed as unsigned, which leaves room for the
  // magnitude of the lowest 64-bit integer.
  const uint64_t magnitude = TextToUInt64(negative ? WideStringView(text).substr(1) : WideStringView(text));
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) throw EVariantOverflowError();
  // The subtraction is done in unsigned arithmetic, where it wraps by definition; negating a
  // signed 2^63 would overflow.
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

// A floating-point text written with the process's decimal separator, whole.
double RealText(const Variant& value) {
  const WideString text = Trim(value.AsString());
  const char16_t separator = DefaultFormatSettings().DecimalSeparator;
  // The text is rewritten with a point for the parser. With a comma as the separator "1,5" becomes
  // "1.5", while "1.5" is refused because the point is then an unknown character.
  std::string ascii;
  bool digits = false, valid = true;
  for (char16_t c : text) {
    if (c == separator) ascii += '.';
    else if (c == u'+' || c == u'-' || c == u'e' || c == u'E') ascii += char(c);
    else if (c >= u'0' && c <= u'9') ascii += char(c), digits = true;
    else valid = false;
  }
  double result = 0;
  // The digit flag refuses text such as "" or "-e", which contains no unknown character but no
  // number either.
  if (!valid || !digits || !TryTextToDouble(ascii, result))
    throw EConvertError(u"'" + text + u"' is not a valid floating point value");
  return result;
}

// A decimal from a number, or from a text written with the process's decimal separator.
TBcd BcdOf(const Variant& value) {
  // Only text depends on the separator; other variants are converted directly, and those that are
  // not numbers are left to AsBcd.
  if (!value.IsString()) return value.AsBcd();
  TBcd bcd;
  const std::string text = WideToAnsi(Trim(value.AsString()));
  if (!TryTextToBcd(text, char(DefaultFormatSettings().DecimalSeparator), bcd))
    throw EConvertError("'" + text + "' is not a valid BCD value");
  return bcd;
}

// An integer from a numeric variant (rounded) or an integer text.
int64_t IntegerOf(const Variant& value) {
  // Numbers of every kind, fractional ones included, go through AsInt64. Variants that are neither
  // number nor text, such as arrays, raise an error.
  if (value.IsNumeric()) return value.AsInt64();
  if (value.IsString()) return IntegerText(value);
  CannotConvert();
}

// The limits of T are compared as signed 64-bit integers, so T must be a type whose whole range
// fits there. It works up to uint32_t; the maximum of uint64_t would turn into -1. For int8_t, 127
// passes and 128 raises the overflow error.
template <class T>
T InRange(int64_t value) {
  if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max()))
    throw EVariantOverflowError();
  return T(value);
}

// A small integer into a slot of one byte or a 16-bit word.
template <class T>
void StoreSmall(void* dataBuf, int32_t dataSize, T value) {
  // A two-byte slot gets the value widened by its own sign: int8_t -1 is stored as 0xFFFF and
  // uint8_t 255 as 0x00FF.
  KD_ASSERT(dataSize == 1 || dataSize == 2, "Invalid data size");
  if (dataSize == 1) StoreValue(dataBuf, value);
  else StoreValue(dataBuf, int16_t(value));
}

// The type must be exactly an array of bytes. Text and arrays of variants are refused, not
// converted. The result refers to the variant's own data, so the variant must outlive it.
const Bytes& ByteArrayOf(const Variant& value) {
  if (value.Type() != (varArray | varByte)) throw EConvertError("Invalid VType");
  return value.Array()->Data;
}

// Rounding the day down keeps the time part from going negative: -1 ms becomes day -1 with
// 86399999 ms, not day 0 with -1 ms.
TDateTime DateFromMSecs(double msecs) {
  TTimeStamp stamp;
  stamp.Date = int32_t(std::floor(msecs / kMSecsPerDay));
  stamp.Time = int32_t(std::llround(msecs - double(stamp.Date) * kMSecsPerDay));
  return CheckedTimeStampToDateTime(stamp);
}

// A blob read through its rollback copy when it keeps one and asked to.
class BlobRollbackRead {
 public:
  // The mode is switched only if it was not already on, so the destructor turns off just what this
  // object turned on, even when the read throws. The blob must not be null when a rollback read is
  // asked for.
  BlobRollbackRead(TBlob* blob, bool useRollback)
      : FBlob(blob), FSwitched(useRollback && blob->CanRollback() && !blob->UseRollback()) {
    if (FSwitched) FBlob->SetUseRollback(true);
  }
  ~BlobRollbackRead() {
    if (FSwitched) FBlob->SetUseRollback(false);
  }

 private:
  TBlob* FBlob;
  bool FSwitched;
};

}  // namespace

// Handles the plain numeric slots. On false the value is untouched, and GetDataAsVariant goes on
// to its own cases.
bool NumberAsVariant(const void* dataBuf, uint16_t dataType, Variant& value) {
  switch (dataType) {
    case dtInt8: value = Variant(LoadValue<int8_t>(dataBuf)); return true;
    case dtInt16: value = Variant(LoadValue<int16_t>(dataBuf)); return true;
    case dtInt32: value = Variant(LoadValue<int32_t>(dataBuf)); return true;
    case dtInt64: value = Variant(LoadValue<int64_t>(dataBuf)); return true;
    case dtUInt8: value = Variant(LoadValue<uint8_t>(dataBuf)); return true;
    case dtUInt16: value = Variant(LoadValue<uint16_t>(dataBuf)); return true;
    case dtUInt32: value = Variant(LoadValue<uint32_t>(dataBuf)); return true;
    case dtUInt64: value = Variant(LoadValue<uint64_t>(dataBuf)); return true;
    // A single is widened to double with its rounding error: a stored 0.1 reads as about
    // 0.100000001.
    case dtSingle: value = Variant(double(LoadValue<float>(dataBuf))); return true;
    case dtFloat:
    case dtCurrency: value = Variant(LoadValue<double>(dataBuf)); return true;
    default: return false;
  }
}

// Turns one slot into a variant according to its stored type. It knows nothing of null marks:
// GetFieldAsVariant and GetMappedFieldAsVariant test those before they call it.
void TData::GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t, int32_t fieldLength, bool,
                             bool isFixed, Variant& value, bool useRollback) {
  if (NumberAsVariant(dataBuf, dataType, value)) return;
  const bool trim = TrimApplies(isFixed);
  switch (dataType) {
    case dtAStr:
    case dtExtAStr:
    case dtWStr:
    case dtExtWStr:
      // The length is only an upper bound here, so the text ends at its first zero. Text with a
      // known length takes the exact path in GetFieldAsVariant.
      value = TextVariant(dataBuf, dataType, fieldLength, false, trim);
      return;
    case dtExtended: {
      // The slot holds the 10 bytes of an x87 extended number, while long double may take more
      // room in memory. The variable is cleared first and only those 10 bytes are copied.
      long double extended = 0;
      std::memcpy(&extended, dataBuf, 10);
      value = Variant(double(extended));
      return;
    }
    case dtBCD: value = Variant::FromCurrency(LoadValue<int64_t>(dataBuf)); return;
    case dtFMTBCD: value = Variant(LoadValue<TBcd>(dataBuf)); return;
    case dtDate: {
      int32_t day;
      GetDateFromBuf(dataBuf, &day, TDateFormat::dfDate);
      // The buffer's day number counts from another origin than variant dates, and kDateDelta is
      // the distance: a day equal to kDateDelta becomes date 0.
      value = Variant::FromDate(double(day - kDateDelta));
      return;
    }
    case dtTime: {
      int32_t msecs;
      GetDateFromBuf(dataBuf, &msecs, TDateFormat::dfTime);
      // Time of day is a fraction of a day: 43200000 ms gives 0.5, which is noon.
      value = Variant::FromDate(double(msecs) / kMSecsPerDay);
      return;
    }
    case dtDateTime: {
      double msecs;
      GetDateFromBuf(dataBuf, &msecs, TDateFormat::dfMSecs);
      value = Variant::FromDate(DateFromMSecs(msecs));
      return;
    }
    case dtSQLTimeStamp: value = Variant(LoadValue<TSQLTimeStamp>(dataBuf)); return;
    case dtSQLTimeStampOffset: value = Variant(LoadValue<TSQLTimeStampOffset>(dataBuf)); return;
    // Any non-zero word is true, so a slot written as 1 and one written as -1 (0xFFFF) read the
    // same.
    case dtBool: value = Variant(LoadValue<uint16_t>(dataBuf) != 0); return;
    // A fixed byte field gives its full declared length; there is no stored count to shorten it.
    case dtBytes: value = Variant::FromBytes(static_cast<const uint8_t*>(dataBuf), size_t(std::max(fieldLength, 0))); return;
    case dtVarBytes:
      // The first two bytes are the count and the data follows them.
      value = Variant::FromBytes(static_cast<const uint8_t*>(dataBuf) + 2, LoadCount(dataBuf));
      return;
    case dtExtVarBytes: {
      const auto* buf = LoadRef<const uint8_t>(dataBuf);
      // A missing buffer gives an empty byte array, not null.
      value = buf ? Variant::FromBytes(buf + 2, LoadCount(buf)) : Variant::FromBytes(Bytes{});
      return;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      auto* blob = LoadRef<TBlob>(dataBuf);
      KD_ASSERT(blob, "BLOB field without its object");
      // The switch has to cover the null test as well as the content, since both must come from
      // the same copy of the blob. It ends when this case is left.
      BlobRollbackRead read(blob, useRollback);
      if (blob->IsNull()) value = Variant::Null();
      else if (dataType == dtBlob) value = Variant::FromBytes(blob->AsBytes());
      else value = Variant(dataType == dtMemo ? blob->AsString() : blob->AsWideString());
      return;
    }
    case dtVariant: {
      auto* object = LoadRef<TVariantObject>(dataBuf);
      // Without an object the result is an empty variant, not null.
      value = object ? object->Value() : Variant();
      return;
    }
    case dtGuid: {
      // A GUID in text form has 36 characters and two braces, so 38 bounds the read even when no
      // zero follows.
      std::string text = TextOf(static_cast<const char*>(dataBuf), 38);
      value = Variant::FromAnsi(text.empty() ? "{00000000-0000-0000-0000-000000000000}" : std::move(text));
      return;
    }
    case dtODBCDate: {
      TDateTime date;
      // The structure is three 16-bit words: a signed year, then month and day at offsets 2 and 4.
      const auto* p = static_cast<const uint8_t*>(dataBuf);
      if (!TryMakeDate(LoadValue<int16_t>(p), LoadValue<uint16_t>(p + 2), LoadValue<uint16_t>(p + 4), date))
        date = -657434.0;  // 0100-01-01
      value = Variant::FromDate(date);
      return;
    }
    case dtODBCTime: {
      TDateTime time;
      const auto* p = static_cast<const uint8_t*>(dataBuf);
      // The structure holds hour, minute and second only, so the milliseconds are passed as 0.
      if (TryMakeTime(LoadValue<uint16_t>(p), LoadValue<uint16_t>(p + 2), LoadValue<uint16_t>(p + 4), 0, time))
        value = Variant::FromDate(time);
      else
        value = Variant(int32_t(0));
      return;
    }
    case dtODBCNumeric:
    case dtODBCDecimal: {
      TBcd bcd;
      NumericToBcd(LoadValue<SqlNumericStruct>(dataBuf), bcd);
      value = Variant(bcd);
      return;
    }
    // The 16 bytes are handed over raw, not as text, and PutDataAsVariant takes the same form
    // back.
    case dtODBCGuid: value = Variant::FromBytes(static_cast<const uint8_t*>(dataBuf), 16); return;
    case dtODBCBit: value = Variant(LoadValue<uint8_t>(dataBuf)); return;
    default: throw EConvertError("Cannot convert type " + std::to_string(dataType));
  }
}

// Reads the field in its stored type, where GetMappedFieldAsVariant reads the mapped one. A null
// mark or a missing buffer gives null before any slot is touched.
void TData::GetFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value, bool useRollback) {
  value = Variant();
  if (GetNull(field, recBuf)) {
    value = Variant::Null();
    return;
  }
  TFieldValueBuf buf = GetFieldBuf(recBuf, field);
  if (!buf.Buffer) {
    value = Variant::Null();
    return;
  }
  // A length of zero or more is the text's true length, so zeros inside survive: three units "a",
  // 0, "b" come back as three. A negative result means no length is known, and the general path
  // stops at the first zero.
  if (const int64_t units = TextLength(field, recBuf); units >= 0) {
    value = TextVariant(buf.Buffer, field.DataType(), units, true, TrimApplies(field.Fixed));
    return;
  }
  GetDataAsVariant(buf.Buffer, field.DataType(), field.SubDataType(), field.Length, field.HasParent(), field.Fixed,
                   value, useRollback);
}

// Type, length and fixed flag come from the mapped buffer and not from the field, since a mapping
// can change all of them. Filter expressions read their fields through this method.
void TData::GetMappedFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value, bool useRollback) {
  value = Variant();
  TFieldValueBuf buf = GetMappedFieldBuf(recBuf, field);
  if (buf.IsBlank || !buf.Buffer) {
    value = Variant::Null();
    return;
  }
  GetDataAsVariant(buf.Buffer, buf.DataType, field.SubDataType(), buf.FieldLength, buf.HasParent, buf.IsFixed, value,
                   useRollback);
}

// Writes a value into one slot, converting it to the slot's type. Nulls, constraints and the null
// and changed marks are the caller's work. isDatabaseValue affects only the rounding of fractional
// numbers.
void TData::PutDataAsVariant(void* dataBuf, uint16_t dataType, int32_t dataSize, int32_t len, int32_t scale, bool,
                             const Variant& value, bool isDatabaseValue) {
  const VarType kind = value.Type();
  switch (dataType) {
    case dtAStr:
    case dtGuid: {
      const std::string text = value.AsAnsiString();
      // Text that is too long is cut without an error to leave room for the closing zero: a size
      // of 11 keeps 10 bytes. The zero is written in any case, so the slot needs at least one
      // byte.
      const size_t n = std::min(text.size(), size_t(std::max(dataSize - 1, 0)));
      std::memcpy(dataBuf, text.data(), n);
      static_cast<char*>(dataBuf)[n] = 0;
      return;
    }
    case dtExtAStr: {
      // The text is converted before the old buffer is released, so a failed conversion leaves the
      // slot as it was.
      const std::string text = value.AsAnsiString();
      FStringHeap->DisposeBuf(LoadRef(dataBuf));
      StoreRef(dataBuf, FStringHeap->AllocStr(text.c_str(), false, int64_t(text.size())));
      return;
    }
    case dtWStr: {
      const WideString text = value.AsString();
      // The size is in bytes, two for each unit, with one unit kept for the zero: 22 bytes hold 10
      // units.
      const size_t n = std::min(text.size(), size_t(std::max(dataSize / 2 - 1, 0)));
      std::memcpy(dataBuf, text.data(), 2 * n);
      StoreValue<char16_t>(static_cast<uint8_t*>(dataBuf) + 2 * n, 0);
      return;
    }
    case dtExtWStr: {
      const WideString text = value.AsString();
      FStringHeap->DisposeBuf(LoadRef(dataBuf));
      StoreRef(dataBuf, FStringHeap->AllocWideStr(text.c_str(), false, int64_t(text.size())));
      return;
    }
    case dtInt8: StoreSmall(dataBuf, dataSize, InRange<int8_t>(value.AsInt64())); return;
    case dtUInt8: StoreSmall(dataBuf, dataSize, InRange<uint8_t>(value.AsInt64())); return;
    case dtInt16: StoreValue(dataBuf, InRange<int16_t>(IntegerOf(value))); return;
    case dtUInt16: StoreValue(dataBuf, InRange<uint16_t>(IntegerOf(value))); return;
    case dtInt32: StoreValue(dataBuf, InRange<int32_t>(IntegerOf(value))); return;
    // No range check is needed here, because IntegerOf already works in the full signed 64-bit
    // range.
    case dtInt64: StoreValue(dataBuf, IntegerOf(value)); return;
    case dtUInt32:
      // An unsigned 64-bit value is checked as unsigned, since its upper half has no signed 64-bit
      // form for InRange to test.
      if (kind == varUInt64) {
        const uint64_t v = value.AsUInt64();
        if (v > std::numeric_limits<uint32_t>::max()) throw EVariantOverflowError();
        StoreValue(dataBuf, uint32_t(v));
      } else {
        StoreValue(dataBuf, InRange<uint32_t>(IntegerOf(value)));
      }
      return;
    case dtUInt64:
      if (kind == varUInt64) StoreValue(dataBuf, value.AsUInt64());
      else if (value.IsString()) StoreValue(dataBuf, TextToUInt64(Trim(value.AsString())));
      else CannotConvert();
      return;
    case dtSingle:
    case dtFloat:
    case dtExtended:
    case dtCurrency: {
      double real;
      if (kind == varSingle || kind == varDouble || kind == varCurrency || value.IsString()) {
        real = value.IsString() ? RealText(value) : value.AsDouble();
        // Fractional numbers and text are rounded to the field's scale when they come from the
        // program; a database value is stored as it was delivered. Integers skip this step.
        if (!isDatabaseValue) real = RoundToScale(real, scale);
      } else if (value.IsNumeric()) {
        real = value.AsDouble();
      } else {
        CannotConvert();
      }
      if (dataType == dtSingle) {
        // Infinity and NaN pass, since a float can hold them. A finite value beyond the float
        // range, such as 1e39, raises an error where the cast would not give a usable number.
        if (std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) throw EVariantOverflowError();
        StoreValue(dataBuf, float(real));
      } else if (dataType == dtExtended) {
        // The number is widened to the x87 form and just its 10 significant bytes are written;
        // copying sizeof(long double) could run past the slot.
        const long double extended = real;
        std::memcpy(dataBuf, &extended, 10);
      } else {
        StoreValue(dataBuf, real);
      }
      return;
    }
    case dtBCD: StoreValue(dataBuf, value.AsCurrency()); return;
    case dtFMTBCD: StoreValue(dataBuf, BcdOf(value)); return;
    case dtDate:
    case dtTime:
    case dtDateTime: StoreValue(dataBuf, value.AsDate()); return;
    case dtSQLTimeStamp: StoreValue(dataBuf, value.AsSQLTimeStamp()); return;
    case dtSQLTimeStampOffset: StoreValue(dataBuf, value.AsSQLTimeStampOffset()); return;
    case dtBool:
      // Booleans and text are reduced to 1 or 0, while a number keeps its own bit pattern.
      if (kind == varBoolean || value.IsString()) {
        StoreValue(dataBuf, uint16_t(value.AsBoolean() ? 1 : 0));
      } else if (value.IsNumeric()) {
        // Any 16-bit pattern: -1 stays -1; 65536 does not fit.
        const int64_t v = value.AsInt64();
        if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<uint16_t>::max())
          throw EVariantOverflowError();
        StoreValue(dataBuf, uint16_t(v));
      } else {
        CannotConvert();
      }
      return;
    case dtBytes:
    case dtODBCGuid: {  // a GUID structure's bytes, as GetDataAsVariant gives them
      const Bytes& bytes = ByteArrayOf(value);
      // The length must match exactly: a shorter array is refused, not padded.
      if (bytes.size() != size_t(len)) throw EConvertError("Invalid data size");
      CopyBuffer(bytes.data(), dataBuf, bytes.size());
      return;
    }
    case dtVarBytes: {
      const Bytes& bytes = ByteArrayOf(value);
      // Here the declared length is only a maximum, because the count stored in front records the
      // actual size.
      if (bytes.size() > size_t(len)) throw EConvertError("Invalid data size");
      StoreValue(dataBuf, uint16_t(bytes.size()));
      CopyBuffer(bytes.data(), static_cast<uint8_t*>(dataBuf) + 2, bytes.size());
      return;
    }
    case dtExtVarBytes: {
      const Bytes& bytes = ByteArrayOf(value);
      // The count in front of the data has 16 bits, so 65535 bytes is the most a buffer can
      // describe.
      if (bytes.size() > std::numeric_limits<uint16_t>::max()) throw EConvertError("Invalid data size");
      auto* buf = static_cast<uint8_t*>(FStringHeap->NewBuf(int64_t(bytes.size()) + 2));
      StoreValue(buf, uint16_t(bytes.size()));
      CopyBuffer(bytes.data(), buf + 2, bytes.size());
      // The old buffer is released only after the new one is filled, so an error during the
      // allocation leaves the slot with its old content.
      FStringHeap->DisposeBuf(LoadRef(dataBuf));
      StoreRef(dataBuf, buf);
      return;
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      // The slot's reference stays the same and only the blob object behind it gets new content,
      // so the object must exist beforehand.
      auto* blob = LoadRef<TBlob>(dataBuf);
      KD_ASSERT(blob, "BLOB field without its object");
      if (dataType == dtWideMemo) blob->SetAsWideString(value.AsString());
      else blob->SetAsAnsiString(value.AsAnsiString());
      return;
    }
    case dtVariant: {
      auto* object = LoadRef<TVariantObject>(dataBuf);
      KD_ASSERT(object, "Variant field without its object");
      // As with blobs, the value goes into the existing object and the slot itself is not
      // rewritten.
      object->SetValue(value);
      return;
    }
    case dtODBCNumeric:
    case dtODBCDecimal: {
      SqlNumericStruct numeric;
      BcdToNumeric(BcdOf(value), numeric);
      StoreValue(dataBuf, numeric);
      return;
    }
    case dtODBCBit:
      // A number from 0 to 255 is stored as it is, not reduced to 0 or 1, and reads back as the
      // same number.
      if (kind == varBoolean) StoreValue(dataBuf, uint8_t(value.AsBoolean() ? 1 : 0));
      else StoreValue(dataBuf, InRange<uint8_t>(IntegerOf(value)));
      return;
    default: CannotConvert();
  }
}

// Stores a field's value together with its marks. The order is fixed: members of an object first,
// then null, then the constraint, the data, the text length and the marks.
void TData::PutFieldAsVariant(const TFieldDesc& field, void* recBuf, const Variant& value, bool isDatabaseValue) {
  if (field.HasParent()) {
    // A member is written into its object's own storage, when the record holds an object.
    TFieldValueBuf buf = ReadChildAttribute(field, recBuf);
    if (buf.Buffer && !value.IsNullOrEmpty())
      PutDataAsVariant(buf.Buffer, field.DataType(), field.Size, field.Length, field.Scale, true, value,
                       isDatabaseValue);
    return;
  }
  // A null needs only its marks. The slot's old bytes stay where they are, and the readers test
  // the mark before they look at them.
  if (value.IsNullOrEmpty()) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  // The check runs before anything is written and sees the new value for this field, with the
  // record's present values for the others.
  if (const TFieldConstraint* constraint = field.CustomConstraint; constraint && !constraint->ComplexConstraint())
    CheckConstraint(&field, recBuf, &value, *field.CustomConstraint);
  PutDataAsVariant(static_cast<uint8_t*>(recBuf) + field.Offset, field.DataType(), field.Size, field.Length,
                   field.Scale, false, value, isDatabaseValue);
  // A negative offset means the field keeps no length. Otherwise the count is stored along with
  // the text, in the units of the field's type, for readers that must not stop at a zero.
  if (field.TextLengthOffset >= 0) KeepTextLength(field, recBuf, TextUnits(value, field.DataType()));
  // The marks change only after the data is stored, so a conversion or range error above leaves
  // them as they were.
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}

}  // namespace tarnell
