// The descriptor handle: a statement's implicit ARD, APD, IRD or IPD, or one
// allocated explicitly on a connection; its header fields and its numbered
// records (record 0 is the bookmark record), how record fields are stored
// and derived, the consistency check that binding runs, bound-row
// addressing, and copying.
//
// A descriptor class owns the type mapping of its dialect (the base ODBC one,
// or SQL Server's in TODBCMSSQLDescriptors) and reads sizes and type names
// from its connection's catalog object (TODBCMetaData).
#pragma once

#include <cstring>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/KdStrings.h"
#include "odbc/ODBCObject.h"
#include "odbc/ODBCTypeMapping.h"

namespace tarnell {

class TFieldDesc;
class TODBCDescriptors;
struct TSQLObjectInfo;
class TODBCMetaData;
class TODBCStatement;
struct TODBCTypeInfo;

enum class TODBCDescriptorType : uint8_t { dtCustom, dtARD, dtAPD, dtIRD, dtIPD };

// The internal type an IPD record has before it is resolved.
constexpr uint16_t kUnresolvedInternalType = 255;

// One record. The getters derive the ODBC fields from what the record stores.
class TODBCBaseDescriptor {
 public:
  explicit TODBCBaseDescriptor(TODBCDescriptors* owner) : FOwner(owner) {}
  virtual ~TODBCBaseDescriptor() = default;
  TODBCBaseDescriptor(const TODBCBaseDescriptor&) = delete;
  TODBCBaseDescriptor& operator=(const TODBCBaseDescriptor&) = delete;

  TODBCDescriptors* Owner() const { return FOwner; }
  // Takes the fields of `source`; false when the result cannot be bound.
  virtual bool Assign(const TODBCBaseDescriptor& source) { return true; }

  virtual SQLSMALLINT GetConciseType() const = 0;
  virtual SQLSMALLINT GetDatetimeIntervalCode() const = 0;
  virtual SQLLEN GetLength() const = 0;
  virtual SQLINTEGER GetNumPrecRadix() const = 0;
  virtual SQLLEN GetOctetLength() const = 0;
  virtual SQLSMALLINT GetPrecision() const = 0;
  virtual SQLSMALLINT GetScale() const = 0;
  virtual bool GetSigned() const = 0;
  virtual SQLINTEGER GetDatetimeIntervalPrecision() const = 0;
  virtual SQLSMALLINT GetType() const = 0;
  SQLSMALLINT GetUnsigned() const { return GetSigned() ? SQL_FALSE : SQL_TRUE; }

 protected:
  TODBCDescriptors* FOwner;
};

// A record that stores its type fields: application and parameter records.
class TODBCDescriptor : public TODBCBaseDescriptor {
 public:
  explicit TODBCDescriptor(TODBCDescriptors* owner) : TODBCBaseDescriptor(owner) {}
  ~TODBCDescriptor() override = default;

  // The Scale of the application side of a conversion: an interval type's
  // code (1..13, which the interval converters read there), else the scale.
  SQLSMALLINT ConversionScale() const;

  bool Assign(const TODBCBaseDescriptor& source) override;

  SQLSMALLINT GetConciseType() const override;
  SQLSMALLINT GetDatetimeIntervalCode() const override { return FDatetimeIntervalCode; }
  SQLLEN GetLength() const override;
  SQLINTEGER GetNumPrecRadix() const override;
  SQLLEN GetOctetLength() const override;
  SQLSMALLINT GetPrecision() const override;
  SQLSMALLINT GetScale() const override;
  bool GetSigned() const override;
  SQLINTEGER GetDatetimeIntervalPrecision() const override;
  SQLSMALLINT GetType() const override { return FType; }

  // Each setter unbinds the record when the value changes.
  void SetType(SQLSMALLINT value);
  void SetConciseType(SQLSMALLINT value);
  void SetDatetimeIntervalCode(SQLSMALLINT value);
  void SetLength(SQLLEN value);
  void SetOctetLength(SQLLEN value);
  // Ignored unless the type has a precision (scale, interval precision).
  void SetPrecision(SQLSMALLINT value);
  void SetScale(SQLSMALLINT value);
  void SetDatetimeIntervalPrecision(SQLINTEGER value);

  // The verbose types 9 and 10 are valid; concise date/time and interval codes are not.
  bool CheckType(SQLSMALLINT value) const;
  // The type set of the record's kind: C types or SQL types.
  virtual bool CheckConciseType(SQLSMALLINT value) const = 0;
  // Binds `value` (the consistency check runs first where the kind needs
  // it); false when the record is inconsistent.
  virtual bool SetDataPtr(SQLPOINTER value);
  // Forgets what binding derived from the fields.
  virtual void Unbind() {}

  uint16_t InternalType() const { return FInternalType; }
  uint16_t InternalSubType() const { return FInternalSubType; }
  // The length of a converted value: the C type's size, or the record's length.
  SQLLEN DefLength() const { return FDefLength; }
  // Stores the conversion the statement chose, and the length it converts to.
  void SetInternalType(uint16_t dataType, uint16_t subType);
  // The length a value converted to internal type `dataType` has by this record's fields.
  SQLLEN DefLengthFor(uint16_t dataType) const;

 protected:
  // Every setter tells the owner first (TODBCDescriptors::RecordsVersion).
  void Touch() const noexcept;
  // Unbinds first when `field` changes.
  template <class T, class V>
  void Store(T& field, V value) {
    Touch();
    if (field != T(value)) Unbind();
    field = T(value);
  }

  SQLLEN FDefLength = 0;
  SQLSMALLINT FType = SQL_C_DEFAULT;
  SQLSMALLINT FDatetimeIntervalCode = 0;
  SQLLEN FLength = -1;       // -1: derived from the octet length
  SQLLEN FOctetLength = 0;   // -1: derived from the length
  SQLSMALLINT FPrecision = 0;
  SQLSMALLINT FScale = 0;
  SQLINTEGER FDatetimeIntervalPrecision = 0;
  uint16_t FInternalType = 0;
  uint16_t FInternalSubType = 0;
};

// A length or indicator cell of a bound row. Row-wise rows are laid out by
// the application and need not align these cells: they are read and written
// bytewise.
inline SQLLEN LoadLength(const SQLLEN* cell) {
  SQLLEN value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}
inline void StoreLength(SQLLEN* cell, SQLLEN value) { std::memcpy(cell, &value, sizeof value); }

// What a value is converted to for an application record: an internal type
// and the length of a converted value (TODBCDescriptor::DefLength).
struct TAppTarget {
  uint16_t DataType = 0;
  SQLLEN DefLength = 0;
  SQLLEN DataStride = 0;  // bytes from one row's value to the next (TAppDesc::GetDataPtrByRow)
};

// A record of an ARD, APD or explicitly allocated descriptor: an application buffer.
class TAppDesc : public TODBCDescriptor {
 public:
  explicit TAppDesc(TODBCDescriptors* owner) : TODBCDescriptor(owner) {}
  ~TAppDesc() override = default;

  bool Assign(const TODBCBaseDescriptor& source) override;
  bool CheckConciseType(SQLSMALLINT value) const override;
  bool SetDataPtr(SQLPOINTER value) override;
  void Unbind() override;

  SQLPOINTER GetDataPtr() const { return FDataPtr; }
  SQLLEN* IndicatorPtr() const { return FIndicatorPtr; }
  void SetIndicatorPtr(SQLLEN* value);
  SQLLEN* OctetLengthPtr() const { return FOctetLengthPtr; }
  void SetOctetLengthPtr(SQLLEN* value);
  // What a value of the server's type converts to (a column's) or from (a
  // parameter's): the record's own internal type and length, or for
  // SQL_C_DEFAULT those of the C type its dialect gives the server's type (a
  // fixed-size one as long as the type, whatever the buffer length), worked
  // out for each use and not kept: statements that share the record may read
  // results, or send parameters, of other types. False when the server's type
  // has no C type.
  bool TargetFor(uint16_t serverType, uint16_t serverSubType, TAppTarget& target) const;

  // Addresses of row `row` (from 0) of a bound array, with the bind offset
  // added: the value's by `target`'s stride (which knows the C type
  // SQL_C_DEFAULT stands for, where the record's own octet length may be 0).
  // Callers test the base pointers for null first.
  SQLPOINTER GetDataPtrByRow(SQLULEN row, const TAppTarget& target) const;
  SQLLEN* GetIndicatorPtrByRow(SQLULEN row) const;
  SQLLEN* GetOctetLengthPtrByRow(SQLULEN row) const;
  // Bytes from one row's length to the next.
  SQLLEN GetLengthStride() const;

 private:
  // Bytes from one row's value to the next for values of C type `cType`.
  SQLLEN DataStrideFor(SQLSMALLINT cType) const;
  void* AtRow(void* base, SQLLEN stride, SQLULEN row) const;

  SQLPOINTER FDataPtr = nullptr;
  SQLLEN* FIndicatorPtr = nullptr;
  SQLLEN* FOctetLengthPtr = nullptr;
};

// A record of an IPD: a parameter as the server sees it.
class TIPDesc : public TODBCDescriptor {
 public:
  explicit TIPDesc(TODBCDescriptors* owner);
  ~TIPDesc() override { TIPDesc::Unbind(); }

  bool Assign(const TODBCBaseDescriptor& source) override;
  bool CheckConciseType(SQLSMALLINT value) const override;
  // An IPD has no buffer: resolves the internal type of the parameter.
  bool SetDataPtr(SQLPOINTER value) override;
  void Unbind() override;

  const WideString& GetName() const { return FName; }
  void SetName(WideString value) { FName = std::move(value); }
  SQLSMALLINT GetParameterType() const { return FParameterType; }
  void SetParameterType(SQLSMALLINT value) { Store(FParameterType, value); }
  // Only SQL_UNNAMED does something: it clears the name.
  void SetUnnamed(SQLSMALLINT value);

  SQLSMALLINT GetNullable() const { return SQL_NULLABLE; }
  SQLSMALLINT GetRowver() const { return 0; }
  SQLSMALLINT GetUnnamed() const { return FName.empty() ? SQL_UNNAMED : SQL_NAMED; }
  SQLSMALLINT GetFixedPrecScale() const;
  SQLINTEGER GetCaseSensitive() const;
  WideString GetTypeName() const;
  WideString GetLocalTypeName() const;
  // The marker stands for a (max) column (varchar(max), not text): its long
  // type is named by the variable-length type, as such a result column is.
  // Set after the type fields; any later change of them clears it.
  void SetDeclaredMax(bool value);

  // The statement's buffer for converting this parameter's values.
  std::vector<uint8_t> TmpData;

 private:
  const TODBCTypeInfo& TypeInfo() const;

  mutable int32_t FTypeInfoIndex = -1;
  bool FDeclaredMax = false;
  WideString FName;
  SQLSMALLINT FParameterType = SQL_PARAM_INPUT;
};

// A record of an IRD: a result column, everything derived from its field.
class TIRDesc : public TODBCBaseDescriptor {
 public:
  explicit TIRDesc(TODBCDescriptors* owner) : TODBCBaseDescriptor(owner) {}

  // Set by the statement when it describes a result; none on record 0.
  const TFieldDesc* FieldDesc = nullptr;

  uint16_t GetInternalSubType() const;
  SQLSMALLINT GetConciseType() const override;
  SQLSMALLINT GetDatetimeIntervalCode() const override;
  SQLLEN GetLength() const override;
  SQLINTEGER GetNumPrecRadix() const override;
  SQLLEN GetOctetLength() const override;
  SQLSMALLINT GetPrecision() const override;
  SQLSMALLINT GetScale() const override;
  bool GetSigned() const override;
  SQLINTEGER GetDatetimeIntervalPrecision() const override;
  SQLSMALLINT GetType() const override;

  SQLLEN GetDisplaySize() const;
  SQLSMALLINT GetFixedPrecScale() const;
  SQLSMALLINT GetNullable() const;
  SQLSMALLINT GetUpdatable() const;
  SQLINTEGER GetAutoUniqueValue() const;
  SQLSMALLINT GetRowver() const { return 0; }
  WideString GetName() const;
  SQLSMALLINT GetUnnamed() const;
  WideString GetBaseColumnName() const;
  // The parts of the column's table name, unquoted; empty when the record
  // set knows no table for the column. A name without catalog (schema) part
  // is in the connection's current catalog (schema).
  WideString GetTableName() const;
  WideString GetCatalogName() const;
  WideString GetSchemaName() const;
  SQLINTEGER GetCaseSensitive() const;
  SQLSMALLINT GetSearchable() const;
  WideString GetTypeName() const;
  WideString GetLocalTypeName() const;
  WideString GetLiteralPrefix() const;
  WideString GetLiteralSuffix() const;

 private:
  const TFieldDesc& Field() const;
  const TODBCTypeInfo& TypeInfo() const;
  // False when the column comes from no known table.
  bool GetTableNameParts(TSQLObjectInfo& parts) const;

  mutable int32_t FTypeInfoIndex = -1;
};

// The descriptor handle.
class TODBCDescriptors : public TODBCObject {
 public:
  // The handle class and type code CheckHandle tells it by.
  using HandleClass = TODBCDescriptors;
  static constexpr SQLSMALLINT ObjectHandleType = SQL_HANDLE_DESC;

  // `owner` is the connection; `metaData` its catalog object, which outlives
  // every child of the connection.
  TODBCDescriptors(TODBCObject* owner, TODBCDescriptorType descType, const TODBCMetaData& metaData);
  ~TODBCDescriptors() override;

  // The largest precision and scale a record may hold (the consistency check, SQLBindParameter).
  virtual SQLSMALLINT MaxPrecision() const { return 64; }
  virtual SQLSMALLINT MaxScale() const { return 32; }
  // The largest precision a decimal the server sends back may be declared with.
  virtual SQLSMALLINT MaxDeclaredPrecision() const { return MaxPrecision(); }

  TODBCDescriptorType DescType() const { return FDescType; }
  // SQL_DESC_ALLOC_AUTO for a statement's own descriptors, else SQL_DESC_ALLOC_USER.
  SQLSMALLINT AllocType() const { return FAllocType; }
  bool IsApplication() const;
  // The owning statement of an IRD or IPD; none for the others.
  TODBCStatement* Statement() const { return FStatement; }
  void SetStatement(TODBCStatement* value) { FStatement = value; }

  const TODBCTypeMapping& Mapping() const { return *FMapping; }
  const TODBCMetaData& MetaData() const { return FMetaData; }

  // Records 1..Count follow record 0.
  SQLSMALLINT Count() const { return SQLSMALLINT(FItems.size() - 1); }
  // Changes with every record that is set, added or freed (not with the
  // header fields): what a statement worked out from the records holds
  // while it stays.
  uint64_t RecordsVersion() const noexcept { return FRecordsVersion; }
  void RecordsChanged() noexcept { ++FRecordsVersion; }
  // Frees records past the new count (the last first) or adds new ones.
  void SetCount(SQLSMALLINT value);
  TODBCBaseDescriptor& Item(SQLSMALLINT index) const;

  // Takes the header fields and every record of `source`; false when a
  // record cannot be bound (the records before it are kept).
  bool Assign(const TODBCDescriptors& source);

  // Every statement of the connection that uses this descriptor as its ARD
  // or APD goes back to its own; then the descriptor is freed.
  void Free() noexcept;

  // The largest rowset or parameter array the statement attributes take:
  // rows and parameter sets are numbered with 32 bits below, so a larger one
  // could never be served. (The descriptor field keeps any value; a fetch
  // sets aside memory only for the rows that come.)
  static constexpr SQLULEN MaxArraySize = INT32_MAX;

  // SQL_ROWSET_SIZE of an ODBC 2 application; no descriptor field reads it.
  SQLULEN RowsetSize = 1;
  SQLULEN ArraySize = 1;
  SQLUSMALLINT* ArrayStatusPtr = nullptr;
  SQLLEN* BindOffsetPtr = nullptr;
  SQLLEN BindType = SQL_BIND_BY_COLUMN;  // else the size of one row of a row-wise binding
  SQLULEN* RowsProcessedPtr = nullptr;

 protected:
  // SQL Server's descriptors pass their own mapping.
  TODBCDescriptors(TODBCObject* owner, TODBCDescriptorType descType, const TODBCMetaData& metaData,
                   const TODBCTypeMapping& mapping);

 private:
  std::unique_ptr<TODBCBaseDescriptor> NewRecord();

  const TODBCTypeMapping* FMapping;
  const TODBCMetaData& FMetaData;
  TODBCStatement* FStatement = nullptr;
  std::vector<std::unique_ptr<TODBCBaseDescriptor>> FItems;
  TODBCDescriptorType FDescType;
  SQLSMALLINT FAllocType;
  uint64_t FRecordsVersion = 0;
};

class TODBCMSSQLDescriptors : public TODBCDescriptors {
 public:
  TODBCMSSQLDescriptors(TODBCObject* owner, TODBCDescriptorType descType, const TODBCMetaData& metaData);
  // SQL Server's decimal takes up to 38 digits after the point.
  SQLSMALLINT MaxScale() const override { return 38; }
  SQLSMALLINT MaxDeclaredPrecision() const override { return 38; }
};

}  // namespace tarnell
