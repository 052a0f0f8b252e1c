// Field descriptors: what a record source knows of each of its columns
// (TFieldDesc in the owning list TFieldDescs), and the descriptions of
// structured column types whose members are reached through child fields
// (TObjectType, TAttribute, TAttributeChain, TDBObject).
#pragma once

#include <cstdint>
#include <memory>

#include "core/KdObjectList.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"

namespace tarnell {

class TFieldConstraint;
class TObjectType;

// The class operations of a record-source class that classify data types.
// Each record-source class has one constant instance; a descriptor keeps the
// instance of the class that made it, so a class that widens the large-value
// types changes the flags of every descriptor it creates.
class TRecordSetClassInfo {
 public:
  virtual ~TRecordSetClassInfo() = default;
  virtual bool IsBlobDataType(uint16_t dataType) const = 0;
  virtual bool IsObjectDataType(uint16_t dataType) const = 0;
  virtual bool IsSharedObjectDataType(uint16_t dataType) const = 0;
  virtual bool IsComplexDataType(uint16_t dataType) const = 0;
  // Bytes a value of the type takes in a record buffer.
  virtual int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const = 0;
};
using TRecordSetClass = const TRecordSetClassInfo*;

enum class TFieldDescKind : uint8_t { fdkData, fdkCached, fdkCalculated };

// Names compare case-insensitively, as the user sees them.
bool SameFieldName(WideStringView a, WideStringView b);

class TFieldDesc {
 public:
  explicit TFieldDesc(TRecordSetClass recordSetClass);
  virtual ~TFieldDesc();
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;

  // The type after data-type mapping; the base has none.
  virtual uint16_t MappedDataType() const { return FDataType; }
  virtual int32_t MappedLength() const { return Length; }
  uint16_t DataType() const { return FDataType; }
  // Stores the type and derives IsBlob, IsObject, IsSharedObject and IsComplex from it.
  virtual void SetDataType(uint16_t value);
  uint16_t SubDataType() const { return FSubDataType; }
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  // Copies name, actual name, data and sub data type, length, scale, size,
  // offset, required and field number; nothing else.
  virtual void Assign(const TFieldDesc& source);

  TRecordSetClass RecordSetClass() const { return FRecordSetClass; }

  TObjectType* ObjectType() const { return FObjectType.Get(); }
  void SetObjectType(TObjectType* value);
  TFieldDesc* ParentField() const { return FParentField; }
  void SetParentField(TFieldDesc* value) { FParentField = value; }
  bool HasParent() const { return FParentField != nullptr; }

  bool IsBlob() const { return FIsBlob; }
  bool IsObject() const { return FIsObject; }
  bool IsSharedObject() const { return FIsSharedObject; }
  bool IsComplex() const { return FIsComplex; }

  // The column's name as the result gave it (empty for an unnamed column).
  // Name is made unique within the record source (MakeUniqueName), so the
  // record set tells its fields apart by it, and can differ from this one.
  const WideString& ResultName() const { return FUniqueName ? FResultName : Name; }
  // Name becomes `unique`; ResultName keeps the name from before the first change.
  void MakeUniqueName(WideString unique);
  // Gives the column a new name for the record set and applications alike.
  void Rename(WideStringView name);

  WideString Name;
  WideString ActualName;
  uint16_t Length = 0;  // characters, bytes, or the precision of a number
  uint16_t Scale = 0;
  uint16_t FieldNo = 0;         // 1-based; selects the null byte
  int32_t ActualFieldNo = -1;   // column of the server's row; calculated fields: their own number
  int32_t Size = 0;             // bytes in the record buffer
  int32_t Offset = 0;           // where the value lies in the record buffer
  int32_t TextLengthOffset = -1;  // text: where the length of a value holding U+0000 lies (-1: none)
  bool Updateable = true;
  bool Required = false;
  bool ReadOnly = false;
  bool IsKey = false;
  bool Fixed = false;
  bool Hidden = false;
  bool HiddenObject = false;
  bool IsAutoIncrement = false;
  TFieldDescKind FieldDescKind = TFieldDescKind::fdkData;
  void* Handle = nullptr;                        // attached by result-set code; never read here
  TFieldConstraint* CustomConstraint = nullptr;  // owned by the record source's constraint list
  bool FReserved = false;                        // mark of duplicate names while they are made unique

 private:
  TRecordSetClass FRecordSetClass;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  Ref<TObjectType> FObjectType;
  TFieldDesc* FParentField = nullptr;
  WideString FResultName;
  bool FUniqueName = false;
  bool FIsBlob = false;
  bool FIsObject = false;
  bool FIsSharedObject = false;
  bool FIsComplex = false;
};

// The virtual constructor of a descriptor class.
using TFieldDescClass = std::unique_ptr<TFieldDesc> (*)(TRecordSetClass recordSetClass);

// The owning list of a record source's descriptors, in field order.
class TFieldDescs : public ObjectList<TFieldDesc> {
 public:
  // A top-level field by Name first; then a child field by Name or any field
  // by ActualName; none when nothing matches.
  TFieldDesc* FindField(WideStringView name) const;
  // Raises "Field <name> not found".
  TFieldDesc* FieldByName(WideStringView name) const;
  TFieldDesc* FieldByActualFieldNo(int32_t actualFieldNo) const;
};

// One member of an object type.
class TAttribute {
 public:
  TAttribute() = default;
  virtual ~TAttribute() = default;
  TAttribute(const TAttribute&) = delete;
  TAttribute& operator=(const TAttribute&) = delete;

  virtual WideString ActualName() const { return Name; }
  virtual void SetActualName(WideStringView) {}

  TObjectType* ObjectType() const { return FObjectType.Get(); }
  void SetObjectType(TObjectType* value);

  WideString Name;
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  int32_t Size = 0;
  int32_t DataSize = 0;
  int32_t Offset = 0;
  int32_t IndicatorOffset = 0;
  uint16_t AttributeNo = 0;
  TObjectType* Owner = nullptr;  // the declaring type; not a counted reference
  bool Fixed = false;

 private:
  Ref<TObjectType> FObjectType;
};

// One link of a resolved member path. Freeing any link frees the whole chain.
class TAttributeChain {
 public:
  // Appended after `prev` when that is given.
  TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index);
  ~TAttributeChain();
  TAttributeChain(const TAttributeChain&) = delete;
  TAttributeChain& operator=(const TAttributeChain&) = delete;

  TAttribute* Attribute() const { return FAttribute; }
  int32_t Index() const { return FIndex; }
  TAttributeChain* Prev() const { return FPrev; }
  TAttributeChain* Next() const { return FNext; }
  TAttributeChain* First();
  TAttributeChain* Last();
  // The path from this link on: "A.B", "A[2]", "[0].NAME".
  WideString AsString() const;

 private:
  TAttribute* FAttribute;
  TAttributeChain* FPrev;
  TAttributeChain* FNext = nullptr;
  int32_t FIndex;
};

// A structured type: its members in declaration order.
class TObjectType : public TSharedObject {
 public:
  TObjectType() = default;

  virtual TAttribute* FindAttribute(WideStringView name);
  // Raises "Attribute <name> not found".
  TAttribute* GetAttribute(WideStringView name);
  // The first link of the resolved path (the caller owns the chain); raises
  // "Attribute <name> not found".
  std::unique_ptr<TAttributeChain> GetAttributeChain(WideStringView name);

  TAttribute* Attributes(int index) const { return FAttributes[index]; }
  int AttributeCount() const { return FAttributes.Count(); }
  // Appends a member declared by this type (numbered and owned by it).
  TAttribute* AddAttribute(std::unique_ptr<TAttribute> attribute);

  WideString Name;
  uint16_t DataType = 0;
  int32_t Size = 0;

 protected:
  ~TObjectType() override = default;
  // The first link of the path, or none when it does not resolve.
  std::unique_ptr<TAttributeChain> ResolveChain(WideStringView name);

  ObjectList<TAttribute> FAttributes;
};

// One object value: its type, and access to its members by path.
class TDBObject : public TSharedObject {
 public:
  TObjectType* ObjectType() const { return FObjectType.Get(); }
  virtual void AssignObjectType(TObjectType* value);
  virtual bool IsNull() const = 0;
  // The member's value buffer (none here), with blank and null answers.
  virtual void ReadAttribute(WideStringView name, void*& attrBuf, bool& isBlank, bool& isNull);
  virtual void WriteAttribute(WideStringView name, const void* value);
  virtual bool IsAttributeNull(WideStringView name);

 protected:
  ~TDBObject() override = default;

 private:
  Ref<TObjectType> FObjectType;
};

}  // namespace tarnell
