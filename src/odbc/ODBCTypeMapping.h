// The three vocabularies of a value and how they map onto each other: ODBC C
// types (the layout of an application buffer), ODBC SQL types (concise and
// verbose, as descriptors and the catalog report them) and the internal data
// types of the record cache and the converters (core/DataTypeCodes.h).
//
// The descriptors own one mapping object of their class: the base mapping
// is the plain ODBC one; TODBCMSSQLTypeMapping holds SQL Server's changes
// (money as decimal, float as SQL_FLOAT, bit and GUID as the ODBC structures,
// sql_variant and xml).
#pragma once

#include <cstdint>

#include "odbc/ODBCHeaders.h"

namespace tarnell {

class TFieldDesc;

// SQL Server's own SQL types: sql_variant, xml and datetimeoffset.
constexpr SQLSMALLINT kSSVariant = -150;
constexpr SQLSMALLINT kSSXml = -152;
constexpr SQLSMALLINT kSSTimeStampOffset = -155;
// The characters of a datetimeoffset of scale 7 ("2024-02-29 23:59:59.1234567 +05:30").
constexpr SQLLEN kTimeStampOffsetSize = 34;

// An internal type found for a SQL type; DataType is -1 for a SQL type the
// driver does not know (the caller reports an inconsistent descriptor).
struct TInternalTypeInfo {
  int32_t DataType = 0;
  uint16_t SubType = 0;
};

// A concise SQL type split into the verbose type and its sub code
// (SQL_DESC_DATETIME_INTERVAL_CODE); SubCode is 0 for the types without one.
struct TVerboseSqlType {
  SQLSMALLINT SqlType = 0;
  SQLSMALLINT SubCode = 0;
};

class TODBCTypeMapping {
 public:
  virtual ~TODBCTypeMapping() = default;

  // The internal type of a C type; -1 for a code outside the C type set.
  static int32_t ConvertCTypeToInternalType(SQLSMALLINT cType);
  // The C type SQL_C_DEFAULT stands for with a value of this internal type.
  // A type without one is an internal fault (EAssertionFailed).
  virtual SQLSMALLINT ConvertInternalTypeToCType(uint16_t dataType, uint16_t subType) const;
  virtual TInternalTypeInfo ConvertConciseTypeToInternalType(SQLSMALLINT conciseType) const;
  // A type without a concise SQL type is an internal fault (EAssertionFailed).
  virtual SQLSMALLINT ConvertInternalTypeToConciseType(uint16_t dataType, uint16_t subType) const;
  static TVerboseSqlType ConvertConciseTypeToSqlType(SQLSMALLINT conciseType);
  TVerboseSqlType ConvertInternalTypeToSqlType(uint16_t dataType, uint16_t subType) const;
  // Bytes of a value of a fixed-size C type; 0 for variable-length ones
  // (character, binary, default), whose record's length decides.
  static SQLLEN GetDefBufferSize(SQLSMALLINT cType);
  // The sub type that names a result column's type (descriptors, type info).
  virtual uint16_t GetFieldInternalSubType(const TFieldDesc& field) const;
};

class TODBCMSSQLTypeMapping : public TODBCTypeMapping {
 public:
  SQLSMALLINT ConvertInternalTypeToCType(uint16_t dataType, uint16_t subType) const override;
  TInternalTypeInfo ConvertConciseTypeToInternalType(SQLSMALLINT conciseType) const override;
  SQLSMALLINT ConvertInternalTypeToConciseType(uint16_t dataType, uint16_t subType) const override;
  uint16_t GetFieldInternalSubType(const TFieldDesc& field) const override;
};

}  // namespace tarnell
