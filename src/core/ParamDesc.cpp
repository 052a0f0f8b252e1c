/*
 * Holds a parameter's value as a single variant or, once the array size exceeds 1, as an array of
 * variants with one item per row. Row access goes through GetItemPtr, which picks between the two
 * forms, while changes of type, size or array size replace the rows with empty ones. Single values
 * pass through StoredForm and objects given to SetObject through a similar step, where an
 * encryption callback may substitute other bytes. That happens at the moment of setting, under the
 * data type then in force, so type and callback must be in place before the value.
 */
#include "core/ParamDesc.h"

#include <string>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/KdTimeStamp.h"

namespace tarnell {

namespace {

// Type groups that StoredForm hands to the encryption callback instead of the exact data type.
constexpr uint16_t kEncryptGroupAnsi = 1, kEncryptGroupWide = 3, kEncryptGroupBytes = 27;

[[noreturn]] void RaiseCannotEncrypt(uint16_t dataType) {
  throw Exception(u"Data type cannot be encrypted: " + W(std::to_string(dataType)));
}

// The bytes of an encryption result: a byte array as it is, anything else as
// text in the form of the target (UTF-16 or 8-bit).
Bytes ResultBytes(const Variant& value, bool unicode) {
  if (const VariantArray* array = value.Array(); array && array->ElemType == varByte) return array->Data;
  if (unicode) {
    const WideString text = value.AsString();
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return Bytes(p, p + text.size() * sizeof(char16_t));
  }
  const AnsiString text = value.AsAnsiString();
  return Bytes(text.begin(), text.end());
}

}  // namespace

// --- TParamDesc ---

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() = default;  // the references release the value, its objects and the encrypted copy

void TParamDesc::AllocValueArray() {
  // An array size of 1 leaves FData alone; ReallocRows relies on this to keep a single value.
  if (FArraySize > 1) FData = Variant::FromArray(std::vector<Variant>(static_cast<size_t>(FArraySize)));
}

void TParamDesc::ClearValueData() {
  FreeObject();
  FData = Variant();
}

void TParamDesc::CheckIndex(int index) const {
  // Index 0 passes for every array size; with array size 3, indexes 1 and 2 pass and 3 raises.
  if (index < 0 || (index > 0 && index >= FArraySize)) throw ERangeError("Array index out of range");
}

Variant& TParamDesc::GetItemPtr(int index) {
  CheckIndex(index);
  if (FArraySize < 2) return FData;
  VariantArray* rows = FData.Array();
  KD_ASSERT(rows != nullptr && rows->ElemType == varVariant, "The parameter holds no rows");
  // The rows may be shared with the application, which could have shortened them.
  if (index >= rows->Count()) throw ERangeError("Array index out of range");
  return rows->Items[static_cast<size_t>(index)];
}

bool TParamDesc::GetItemNull(int index) {
  // Fetched before the array size is looked at, so that a bad index raises even when the answer
  // comes from FIsNull.
  Variant& row = GetItemPtr(index);
  if (FArraySize < 2) return FIsNull;
  if (!IsObjectValue()) return row.IsNullOrEmpty();
  TSharedObject* object = row.IsObject() ? row.Object() : nullptr;
  if (!object) return true;
  // A row whose object is not a TBlob counts as not null.
  auto* blob = dynamic_cast<TBlob*>(object);
  return blob && blob->IsNull();
}

void TParamDesc::SetItemNull(int index, bool value) {
  Variant& row = GetItemPtr(index);
  // False changes nothing; a row stops being null when it is given a value.
  if (!value) return;
  if (FArraySize < 2) {
    SetNull(true);
  } else if (IsObjectValue()) {
    // The blob object stays in its row and is only emptied, so other holders of it keep the same
    // object.
    if (auto* blob = dynamic_cast<TBlob*>(row.IsObject() ? row.Object() : nullptr)) blob->Clear();
  } else {
    row = Variant();
  }
}

TSharedObject* TParamDesc::GetItemObject(int index) {
  const Variant& row = GetItemPtr(index);
  return row.IsObject() ? row.Object() : nullptr;
}

void TParamDesc::SetItemObject(int index, TSharedObject* value) {
  Variant& row = GetItemPtr(index);
  if ((row.IsObject() ? row.Object() : nullptr) == value) return;
  row = value ? Variant::FromObject(Ref<TSharedObject>::Share(value)) : Variant::Null();
}

Variant TParamDesc::GetItemValue(int index) { return GetItemPtr(index); }

void TParamDesc::SetItemValue(int index, const Variant& value) {
  Variant& row = GetItemPtr(index);
  row = StoredForm(value);
  // FIsNull describes a single value only; with rows, GetItemNull judges each row by its content.
  if (FArraySize == 1) FIsNull = row.IsNullOrEmpty();
}

void TParamDesc::Assign(const TParamDesc& source) {
  FName = source.FName;
  FDataType = source.FDataType;
  FSubDataType = source.FSubDataType;
  FParamType = source.FParamType;
  FSize = source.FSize;
  FIsNull = source.FIsNull;
  FIsBound = source.FIsBound;
  FConvertEOL = source.FConvertEOL;
  FNational = source.FNational;
}

void TParamDesc::Clear() {
  // Back to one value: rows of the array would otherwise stand where the value is read.
  SetArraySize(1);
  // If the array size was already 1, the call above returned at once, so a scalar value stays and
  // just the blob is emptied.
  if (auto* blob = dynamic_cast<TBlob*>(FParamObject.Get())) blob->Clear();
}

int32_t TParamDesc::GetMaxStringSize(TKdConnection& connection) const {
  Variant value;
  connection.GetProp(propMaxStringSize, value);
  return value.AsInteger();
}

template <class Change>
void TParamDesc::ReallocRows(Change change) {
  // The parameter lets go of its array before the new one is made. With array size 3, SetSize from
  // 10 to 20 ends with three empty rows; with array size 1 the value survives the change.
  if (FArraySize > 1) FData = Variant();
  change();
  AllocValueArray();
}

void TParamDesc::SetDataType(uint16_t value) {
  if (value == FDataType) return;
  // FreeObject asks IsObjectValue, which reads FDataType; after a change to a scalar type it would
  // return early and leave FParamObject set.
  FreeObject();  // under the old type
  ReallocRows([&] { FDataType = value; });
}

void TParamDesc::SetArraySize(int32_t value) {
  if (value == FArraySize) return;
  if (value < 1) throw ERangeError("Array index out of range");
  // Must run before FArraySize changes, because FreeObject uses the array size to choose between
  // FParamObject and the rows.
  ClearValueData();
  FArraySize = value;
  AllocValueArray();
}

void TParamDesc::SetSize(int32_t value) {
  if (value == FSize) return;
  ReallocRows([&] { FSize = value; });
}

void TParamDesc::SetTypeOf(const TKdFieldDesc& field) {
  SetDataType(InlineDataType(field.DataType()));
  SetSubDataType(field.SubDataType());
  SetNational(field.IsNational);
  SetSize(field.Length);
  SetScale(field.Scale);
}

void TParamDesc::SetFieldValue(Variant value) {
  if (value.Type() == varSQLTimeStampOffset) {
    TSQLTimeStampOffset stamp = value.AsSQLTimeStampOffset();
    if (!SQLTimeStampOffsetToUtcFields(stamp))
      throw EConvertError(std::string_view("The time stamp's UTC time lies outside the calendar"));
    value = Variant(stamp);
  }
  SetValue(value);
}

void TParamDesc::SetValue(const Variant& value) {
  const VariantArray* rows = value.Array();
  if (rows && rows->ElemType == varVariant && rows->Count() > 1) {
    // The parameter shares the rows: they live as long as either side holds them.
    FreeObject();
    FArraySize = rows->Count();
    FData = value;
    FIsNull = false;
    return;
  }
  // Clears the rows while FArraySize still says there are rows, for the same reason as in
  // SetArraySize.
  if (FArraySize > 1) ClearValueData();
  FArraySize = 1;
  // An array of one row is that row's value; of none, no value.
  const Variant& single = rows && rows->ElemType == varVariant ? (rows->Count() == 1 ? rows->Items[0] : Variant())
                                                                : value;
  // `single` may refer to a temporary copy, which the const reference keeps alive to the end of
  // the method.
  FData = StoredForm(single);
  FIsNull = FData.IsNullOrEmpty();
}

bool TParamDesc::IsObjectValue() const {
  return FDataType == dtBlob || FDataType == dtMemo || FDataType == dtWideMemo || FDataType == dtObject;
}

Ref<TBlob> TParamDesc::NewBlob() const { return MakeShared<TBlob>(FDataType == dtWideMemo); }

void TParamDesc::CheckObject() {
  if (!IsObjectValue()) return;
  if (FArraySize < 2) {
    if (FParamObject) return;
    Ref<TBlob> blob = NewBlob();
    // FParamObject keeps the plain blob, even when SetObject puts an encrypted copy into FData, so
    // Clear empties the original.
    FParamObject = blob;
    SetObject(blob.Get());
    return;
  }
  for (int i = 0; i < FArraySize; ++i)
    if (!GetItemObject(i)) SetItemObject(i, NewBlob().Get());  // the row holds the only reference
}

void TParamDesc::FreeObject() {
  if (!IsObjectValue()) return;
  if (FArraySize < 2) {
    // FData holds a reference of its own, which stays until ClearValueData or a new value replaces
    // it.
    FParamObject.Reset();
    return;
  }
  if (VariantArray* rows = FData.Array(); rows && rows->ElemType == varVariant)
    for (Variant& row : rows->Items) row = Variant::Null();
}

TSharedObject* TParamDesc::GetObject() const {
  if (FData.IsNullOrEmpty()) return nullptr;
  return TSharedObject::FromVariant(FData);
}

void TParamDesc::SetObject(TSharedObject* value) {
  KD_ASSERT(FArraySize < 2, "An object value of a parameter with rows");
  // The old value goes first, so a null object, or an exception further down, leaves FData empty.
  FData = Variant();
  if (!value) return;
  if (!FEncryptor) {
    FData = Variant::FromObject(Ref<TSharedObject>::Share(value));
    return;
  }
  auto* blob = dynamic_cast<TBlob*>(value);
  // A dtObject parameter passes IsObjectValue but is refused here once an encryptor is set, as is
  // an object that is not a TBlob.
  if (!blob || (FDataType != dtBlob && FDataType != dtMemo && FDataType != dtWideMemo)) RaiseCannotEncrypt(FDataType);
  Bytes plain(static_cast<size_t>(blob->Size()));
  // Cuts the array to the count Read answered, in case it is less than Size.
  plain.resize(static_cast<size_t>(blob->Read(0, static_cast<int64_t>(plain.size()), plain.data())));
  // For memo types the blob's own character form decides: a dtMemo parameter holding a UTF-16 blob
  // is passed as dtWideMemo.
  const uint16_t group = FDataType == dtBlob ? dtBlob : (blob->IsUnicode() ? dtWideMemo : dtMemo);
  auto length = static_cast<uint32_t>(plain.size());
  const Variant encrypted = FEncryptor(plain.data(), group, length);
  // The callback changes `length` by reference; 0 afterwards means the plain bytes are stored.
  const Bytes stored = length != 0 ? ResultBytes(encrypted, blob->IsUnicode()) : plain;
  // The encrypted bytes go into a new blob, so the caller's blob keeps its plain content.
  FEncryptedBlob = MakeShared<TBlob>(blob->IsUnicode());
  FEncryptedBlob->Write(0, static_cast<int64_t>(stored.size()), stored.data());
  FData = Variant::FromObject(Ref<TSharedObject>(FEncryptedBlob));
}

void TParamDesc::SetNull(bool value) {
  FIsNull = value;
  // Either flag value drops a single scalar: true leaves Null, false an empty variant. Objects and
  // rows stay, and just the flag changes.
  if (!FData.IsObject() && FArraySize == 1) FData = value ? Variant::Null() : Variant();
}

Variant TParamDesc::StoredForm(const Variant& value) const {
  // Null and empty values bypass the callback, so they are still recognised as null after storing.
  if (!FEncryptor || value.IsNullOrEmpty()) return value;
  // Declared outside the branches because `data` points into these texts until the callback has
  // returned.
  AnsiString ansi;
  WideString wide;
  const void* data = nullptr;
  uint32_t length = 0;
  uint16_t group = kEncryptGroupBytes;
  const VariantArray* bytes = value.Array();
  if (FDataType >= 1 && FDataType <= dtExtAStr) {
    ansi = value.AsAnsiString();
    data = ansi.data(), length = static_cast<uint32_t>(ansi.size()), group = kEncryptGroupAnsi;
  } else if (FDataType == dtWStr || FDataType == dtExtWStr) {
    wide = value.AsString();
    // The length counts bytes, not characters: a text of 3 UTF-16 units gives 6.
    data = wide.data(), length = static_cast<uint32_t>(2 * wide.size()), group = kEncryptGroupWide;
  } else if (FDataType >= dtBytes && FDataType <= dtExtVarBytes && bytes && bytes->ElemType == varByte) {
    data = bytes->Data.data(), length = static_cast<uint32_t>(bytes->Data.size());
  } else if (FDataType >= dtBytes && FDataType <= dtWideMemo) {
    // Reached by a binary or large-value type whose value is not a byte array; its 8-bit text is
    // sent under the bytes group.
    ansi = value.AsAnsiString();
    data = ansi.data(), length = static_cast<uint32_t>(ansi.size());
  } else {
    RaiseCannotEncrypt(FDataType);
  }
  Variant encrypted = FEncryptor(data, group, length);
  // An empty text arrives with length 0 and stays plain unless the callback raises the length.
  return length == 0 ? value : encrypted;
}

// --- TParamDescs ---

TParamDesc* TParamDescs::FindParam(WideStringView name) const {
  // Null entries in the list are skipped.
  for (TParamDesc* param : *this)
    if (param && SameTextAscii(param->GetName(), name)) return param;
  return nullptr;
}

TParamDesc* TParamDescs::ParamByName(WideStringView name) const {
  TParamDesc* param = FindParam(name);
  KD_ASSERT(param != nullptr, "Parameter " + Utf16ToUtf8(name) + " not found");
  return param;
}

// --- TRwParamsInfo ---

const TRwParamInfo& TRwParamsInfo::Items(int index) const {
  KD_ASSERT(index >= 0 && index < Count(), "List index out of bounds");
  // The index counts from 0, unlike the 1-based text positions inside the item.
  return FItems[static_cast<size_t>(index)];
}

void TRwParamsInfo::SetItems(int index, const TRwParamInfo& value) {
  KD_ASSERT(index >= 0 && index < Count(), "List index out of bounds");
  // Replaces the whole item; since Items answers a const reference, changing one field means
  // copying the item, editing the copy and storing it here.
  FItems[static_cast<size_t>(index)] = value;
}

}  // namespace tarnell
