// Statement parameters: TParamDesc describes one parameter (name, internal
// data type, direction, size, scale) and holds its value, one value or, for
// array binding, one per row. TParamDescs is a command's owning list of them;
// TRwParamsInfo records where each marker stands in the native SQL text.
//
// The value store is a Variant. With an array size above 1 it is an array of
// variants (one item per row) that the parameter owns together with whoever
// else holds the array: arrays are shared by reference, so a caller dropping
// its copy never leaves the parameter pointing at freed rows. Object-typed
// parameters (large values and objects) hold references to shared objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdObjectList.h"
#include "core/KdParamDirection.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"
#include "core/WideStringBuilder.h"

namespace tarnell {

class TBlob;
class TKdCommand;
class TKdConnection;
class TKdFieldDesc;


// Field encryption of parameter values: gets the value's bytes, its type group
// and byte length, and answers the stored form; setting `length` to 0 keeps
// the plain value.
using TEncryptionMethod = std::function<Variant(const void* data, uint16_t dataType, uint32_t& length)>;
// Its counterpart for fetched values: decrypts `length` bytes at `data` in
// place (a text type's hexadecimal text becomes bytes there) and sets the
// plain length; a value that was not encrypted is left as it is.
enum class TKdDecryptedDataType : uint8_t { ddtDecrypted, ddtNonEncrypted, ddtError };
using TDecryptionMethod = std::function<TKdDecryptedDataType(void* data, uint16_t dataType, uint32_t& length)>;

class TParamDesc {
 public:
  TParamDesc();
  virtual ~TParamDesc();
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  // With an array size above 1: a new array of that many empty rows.
  virtual void AllocValueArray();
  // FreeObject, then an empty value.
  virtual void ClearValueData();

  // Row access, rows from 0. An index below 0, or above 0 and not below the
  // array size, raises ERangeError "Array index out of range"; row 0 always
  // passes and is the value itself while the array size is 1.
  virtual bool GetItemNull(int index);
  virtual void SetItemNull(int index, bool value);
  virtual TSharedObject* GetItemObject(int index);
  virtual void SetItemObject(int index, TSharedObject* value);
  virtual Variant GetItemValue(int index);
  virtual void SetItemValue(int index, const Variant& value);

  // Copies name, data and sub data type, direction, size, null and bound
  // flags, ConvertEOL and national flag; not the scale, value or array size.
  virtual void Assign(const TParamDesc& source);
  // Array size back to 1; the parameter's own large value is emptied (kept).
  virtual void Clear();

  // The connection's maximum string size of parameters (code 26).
  virtual int32_t GetMaxStringSize(TKdConnection& connection) const;
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  virtual void SetParamType(TParamDirection value) { FParamType = value; }
  // A new size drops every row value.
  virtual void SetArraySize(int32_t value);
  virtual void SetSize(int32_t value);
  // Takes the type of a field's value (the in-record form of a heap type),
  // its sub type, national flag, size and scale, so that the field's value
  // travels as its column holds it and compares equal to it.
  virtual void SetTypeOf(const TKdFieldDesc& field);

  virtual Variant GetValue() const { return FData; }
  // An array of variants becomes the rows (shared, not copied); anything
  // else is the one value (and the array size 1).
  virtual void SetValue(const Variant& value);
  // Takes a field's value as a record holds it: a time stamp with offset,
  // held at its offset, goes as its UTC time beside the offset, as
  // parameters carry it.
  void SetFieldValue(Variant value);

  // The storage of a row (the value itself for an array size below 2).
  virtual Variant& GetItemPtr(int index);
  // Large values (30, 31, 32) and objects (34).
  virtual bool IsObjectValue() const;
  // Gives every row without one a new TBlob (UTF-16 for data type 32).
  virtual void CheckObject();
  virtual void FreeObject();
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* value);

  virtual bool GetNull() const { return FIsNull; }
  virtual void SetNull(bool value);
  virtual void SetIsBound(bool value) { FIsBound = value; }
  virtual bool GetNational() const { return FNational; }
  virtual void SetNational(bool value) { FNational = value; }

  // Whether values must be copied when parameters are assigned; False here.
  virtual bool NeedAssignScalarValues() const { return false; }
  virtual bool NeedAssignObjectValues() const { return false; }

  const WideString& GetName() const noexcept { return FName; }
  void SetName(WideStringView value) { FName = WideString(value); }
  uint16_t GetDataType() const noexcept { return FDataType; }
  uint16_t GetSubDataType() const noexcept { return FSubDataType; }
  TParamDirection GetParamType() const noexcept { return FParamType; }
  int32_t GetArraySize() const noexcept { return FArraySize; }
  int32_t GetSize() const noexcept { return FSize; }
  int32_t GetScale() const noexcept { return FScale; }
  void SetScale(int32_t value) noexcept { FScale = value; }
  bool GetIsBound() const noexcept { return FIsBound; }
  bool GetConvertEOL() const noexcept { return FConvertEOL; }
  void SetConvertEOL(bool value) noexcept { FConvertEOL = value; }
  void SetEncryptor(TEncryptionMethod value) { FEncryptor = std::move(value); }
  TKdCommand* Command() const noexcept { return FCommand; }
  void SetCommand(TKdCommand* value) noexcept { FCommand = value; }

 protected:
  // Raises ERangeError unless `index` addresses a row.
  void CheckIndex(int index) const;
  // The value as it is stored: through the encryption callback when one is set.
  Variant StoredForm(const Variant& value) const;

  TKdCommand* FCommand = nullptr;
  WideString FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  TParamDirection FParamType = TParamDirection::pdUnknown;
  int32_t FSize = 0;
  int32_t FScale = 0;
  Variant FData;
  bool FIsNull = true;
  bool FIsBound = true;
  bool FConvertEOL = false;
  bool FNational = false;
  Ref<TSharedObject> FParamObject;
  int32_t FArraySize = 1;
  TEncryptionMethod FEncryptor;
  Ref<TBlob> FEncryptedBlob;

 private:
  Ref<TBlob> NewBlob() const;
  // Drops the rows and allocates as many empty ones around `change`.
  template <class Change>
  void ReallocRows(Change change);
};

// The class of a parameter, as a factory (a dialect's command names its own).
using TParamDescClass = std::unique_ptr<TParamDesc> (*)();
template <class T>
std::unique_ptr<TParamDesc> NewParamDescOf() {
  return std::make_unique<T>();
}

// A command's parameters in text order, owned.
class TParamDescs : public ObjectList<TParamDesc> {
 public:
  // The first parameter named `name`, ignoring ASCII letter case; or null.
  TParamDesc* FindParam(WideStringView name) const;
  // FindParam, failing an internal assertion when there is none.
  TParamDesc* ParamByName(WideStringView name) const;
};

// Where a parameter marker stands in the native SQL text, and what it
// stands for. Positions are 1-based: the marker, and just after it.
struct TRwParamInfo {
  TKdFieldDesc* FieldDesc = nullptr;  // the field a generated parameter stands for
  bool Old = false;                   // it carries the field's old value
  WideString ParamName;
  TParamDirection ParamType = TParamDirection::pdUnknown;
  TParamDesc* ParamRef = nullptr;     // the parameter at this marker, or null
  // An output that takes the count of rows the statement changed (no field's value).
  bool RowCount = false;
  std::shared_ptr<WideStringBuilder> Builder;  // text being generated for it
  int32_t StartPosition = 0;
  int32_t EndPosition = 0;
};

// The markers of a text in order (copying an item copies all its fields).
class TRwParamsInfo {
 public:
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  TRwParamInfo& Add() { return FItems.emplace_back(); }
  const TRwParamInfo& Items(int index) const;
  void SetItems(int index, const TRwParamInfo& value);
  void Clear() noexcept { FItems.clear(); }

 private:
  std::vector<TRwParamInfo> FItems;
};

}  // namespace tarnell
