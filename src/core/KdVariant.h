// Variant: a value tagged with an OLE Automation type code, the currency of
// property codes, parameters, field values and filters.
//
// Kinds (type codes): empty 0, null 1, 16-bit 2, 32-bit 3, single 4,
// double 5, currency 6 (64-bit count of ten-thousandths), date 7
// (TDateTime), OLE string 8, Boolean 11, signed 8-bit 16, byte 17,
// unsigned 16-bit 18, unsigned 32-bit 19, 64-bit 20, unsigned 64-bit 21;
// the 8-bit string 0x100 (text in the process ANSI code page), the UTF-16
// string 0x102, and our own decimal (TBcd) and SQL time-stamp kinds. Arrays
// (flag 0x2000) are one-dimensional arrays of bytes (0x2011) or of variants
// (0x200C); copies of a variant share its array. 0x4000 carries a reference
// to a TSharedObject.
//
// The As... conversions follow the usual OLE rules: numbers convert between
// each other with rounding half to even, text is parsed (decimal point '.'),
// Booleans are -1/0 as numbers and "True"/"False" as text, Empty is 0 or "".
// A kind that cannot convert (Null to a number, text that is no number)
// raises EVariantTypeCastError; a value outside the target's range raises
// EVariantOverflowError. Both are EConvertErrors.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdSharedObject.h"
#include "core/Bcd.h"
#include "core/KdDateUtils.h"

namespace tarnell {

using VarType = uint16_t;
constexpr VarType varEmpty = 0x0000;
constexpr VarType varNull = 0x0001;
constexpr VarType varSmallint = 0x0002;
constexpr VarType varInteger = 0x0003;
constexpr VarType varSingle = 0x0004;
constexpr VarType varDouble = 0x0005;
constexpr VarType varCurrency = 0x0006;
constexpr VarType varDate = 0x0007;
constexpr VarType varOleStr = 0x0008;
constexpr VarType varBoolean = 0x000B;
constexpr VarType varVariant = 0x000C;
constexpr VarType varShortInt = 0x0010;
constexpr VarType varByte = 0x0011;
constexpr VarType varWord = 0x0012;
constexpr VarType varLongWord = 0x0013;
constexpr VarType varInt64 = 0x0014;
constexpr VarType varUInt64 = 0x0015;
constexpr VarType varString = 0x0100;   // 8-bit text in the ANSI code page
constexpr VarType varUString = 0x0102;  // UTF-16 text
constexpr VarType varFMTBcd = 0x0110;   // TBcd
constexpr VarType varSQLTimeStamp = 0x0111;
constexpr VarType varSQLTimeStampOffset = 0x0112;
constexpr VarType varTypeMask = 0x0FFF;
constexpr VarType varArray = 0x2000;
constexpr VarType varByRef = 0x4000;  // reference to a TSharedObject

class EVariantError : public EConvertError {
 public:
  using EConvertError::EConvertError;
};
// "Could not convert variant of type (X) into type (Y)".
class EVariantTypeCastError : public EVariantError {
 public:
  EVariantTypeCastError(VarType from, VarType to);
};
// The value does not fit the target type.
class EVariantOverflowError : public EVariantError {
 public:
  EVariantOverflowError();
};

// Readable name of a type code ("Integer", "Null", "Array Byte", ...).
std::string VarTypeName(VarType type);

class Variant;

// The server type a value came as, where its text and its bytes differ from
// those of its kind: a bit (text 1 or 0), bytes (hexadecimal digits), a GUID
// (without braces), a decimal or money with its own scale and precision, a
// date, a time of day, a time stamp with its own number of fraction digits.
// A sql_variant's decoder sets it; every other value has vfOfKind.
enum class TValueForm : uint8_t { vfOfKind, vfBit, vfBytes, vfGuid, vfDecimal, vfMoney, vfDate, vfTime, vfTimeStamp };
struct TServerForm {
  TValueForm Form = TValueForm::vfOfKind;
  uint8_t Scale = 0;      // decimals, or fraction digits of a time or time stamp
  uint8_t Precision = 0;  // digits of a decimal
};

// The element store of an array variant; shared by every copy of the variant.
struct VariantArray {
  VarType ElemType = varByte;   // varByte or varVariant
  Bytes Data;                   // elements of a byte array
  std::vector<Variant> Items;   // elements of a variant array
  int Count() const;
};

class Variant {
 public:
  Variant() noexcept = default;
  static Variant Null() { return Variant(varNull, std::monostate{}); }

  Variant(bool v) : Variant(varBoolean, v) {}
  Variant(int8_t v) : Variant(varShortInt, int64_t{v}) {}
  Variant(uint8_t v) : Variant(varByte, uint64_t{v}) {}
  Variant(int16_t v) : Variant(varSmallint, int64_t{v}) {}
  Variant(uint16_t v) : Variant(varWord, uint64_t{v}) {}
  Variant(int32_t v) : Variant(varInteger, int64_t{v}) {}
  Variant(uint32_t v) : Variant(varLongWord, uint64_t{v}) {}
  Variant(int64_t v) : Variant(varInt64, v) {}
  Variant(uint64_t v) : Variant(varUInt64, v) {}
  Variant(long long v) : Variant(static_cast<int64_t>(v)) {}
  Variant(unsigned long long v) : Variant(static_cast<uint64_t>(v)) {}
  Variant(float v) : Variant(varSingle, double{v}) {}
  Variant(double v) : Variant(varDouble, v) {}
  Variant(WideString v) : Variant(varUString, std::move(v)) {}
  Variant(WideStringView v) : Variant(WideString(v)) {}
  Variant(const char16_t* v) : Variant(WideString(v)) {}
  Variant(const TBcd& v) : Variant(varFMTBcd, v) {}
  Variant(const TSQLTimeStamp& v) : Variant(varSQLTimeStamp, v) {}
  Variant(const TSQLTimeStampOffset& v) : Variant(varSQLTimeStampOffset, v) {}
  Variant(const char*) = delete;  // say FromAnsi or use u"..." text

  // 8-bit text in the ANSI code page.
  static Variant FromAnsi(AnsiString text) { return Variant(varString, std::move(text)); }
  static Variant FromOleStr(WideString text) { return Variant(varOleStr, std::move(text)); }
  // `scaled` counts ten-thousandths.
  static Variant FromCurrency(int64_t scaled) { return Variant(varCurrency, scaled); }
  static Variant FromDate(TDateTime value) { return Variant(varDate, value); }
  // A byte array holding its own copy of the bytes.
  static Variant FromBytes(const uint8_t* data, size_t count);
  static Variant FromBytes(Bytes bytes);
  static Variant FromArray(std::vector<Variant> items);
  static Variant FromObject(Ref<TSharedObject> object);

  // The same value marked with the server type it came as (kept by copies,
  // not compared by ==).
  Variant WithServerForm(TServerForm form) const {
    Variant marked = *this;
    marked.FForm = form;
    return marked;
  }
  const TServerForm& ServerForm() const noexcept { return FForm; }

  VarType Type() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsNullOrEmpty() const noexcept { return FType <= varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  bool IsObject() const noexcept { return FType == varByRef; }
  bool IsString() const noexcept;
  // The OLE numeric kinds 2 to 6 and 16 to 21.
  bool IsNumeric() const noexcept;

  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  int64_t AsCurrency() const;  // ten-thousandths
  bool AsBoolean() const;
  TDateTime AsDate() const;
  WideString AsString() const;      // Null gives ""
  AnsiString AsAnsiString() const;  // in the ANSI code page; Null gives ""
  TBcd AsBcd() const;
  TSQLTimeStamp AsSQLTimeStamp() const;
  // Other kinds than the offset time stamp give a zero offset.
  TSQLTimeStampOffset AsSQLTimeStampOffset() const;
  // The same value as another kind (VarAsType).
  Variant ChangeType(VarType type) const;

  // The element store of an array, shared by the variant's copies (null for other kinds).
  VariantArray* Array() const noexcept;
  // The referenced object of a 0x4000 variant (null for other kinds).
  TSharedObject* Object() const noexcept;
  // Overwrites a held text before the variant lets it go (a password passed as a value).
  void WipeText() noexcept;

  // Same kind and same value (arrays compare by identity).
  friend bool operator==(const Variant& a, const Variant& b) noexcept;

 private:
  using Store = std::variant<std::monostate, bool, int64_t, uint64_t, double, AnsiString, WideString,
                             TBcd, TSQLTimeStamp, TSQLTimeStampOffset, std::shared_ptr<VariantArray>,
                             Ref<TSharedObject>>;
  Variant(VarType type, Store value) : FType(type), FValue(std::move(value)) {}

  [[noreturn]] void CastError(VarType to) const;
  double RealValue(VarType to) const;  // numeric kinds, dates and text as a double
  bool TryIntegral(int64_t& value) const;

  VarType FType = varEmpty;
  TServerForm FForm;  // in the room before the store's alignment
  Store FValue;
};

}  // namespace tarnell
