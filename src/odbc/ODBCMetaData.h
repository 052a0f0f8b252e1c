// The catalog object of a connection, as far as it is built: the type-info
// table that SQLGetTypeInfoW lists and the descriptors name column types by,
// and the size rules (column size, display size, octet length, decimal
// digits, radix) of a column of a given ODBC type, length and scale.
// TODBCMSSQLMetaData holds SQL Server's table and its changes to the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/KdStrings.h"
#include "core/KdVariant.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

// One row of the type-info table, in the column order of SQLGetTypeInfoW.
// Variant fields are empty where the row has NULL.
struct TODBCTypeInfo {
  WideString TypeName;
  SQLSMALLINT ConciseType = 0;
  Variant ColumnSize;
  Variant LiteralPrefix;
  Variant LiteralSuffix;
  Variant CreateParams;
  SQLSMALLINT Nullable = 0;
  SQLSMALLINT CaseSensitive = 0;
  SQLSMALLINT Searchable = 0;
  Variant UnsignedAttribute;
  Variant FixedPrecScale;
  Variant AutoUniqueValue;
  Variant LocalTypeName;
  Variant MinimumScale;
  Variant MaximumScale;
  SQLSMALLINT SqlType = 0;  // the SQL_DATA_TYPE column
  Variant SqlDatetimeSub;
  Variant NumPrecRadix;
  Variant IntervalPrecision;
  // The internal sub types that select this row for a column (identity,
  // money, the time types); empty for most rows.
  std::vector<uint16_t> InternalSubTypes;
};

class TODBCMetaData {
 public:
  // `odbcVersion` is the environment's SQL_ATTR_ODBC_VERSION.
  explicit TODBCMetaData(int32_t odbcVersion);
  virtual ~TODBCMetaData() = default;
  TODBCMetaData(const TODBCMetaData&) = delete;
  TODBCMetaData& operator=(const TODBCMetaData&) = delete;

  // Row 0 is always "UNKNOWN", the fallback of GetTypeInfoIndex; it is never listed.
  const std::vector<TODBCTypeInfo>& TypeInfos() const { return FTypeInfos; }

  // An ODBC 2 application sees the date and time types by their 2.x codes.
  SQLSMALLINT GetConciseTypeByVer(SQLSMALLINT conciseType) const;
  // The row that names a column of this type, internal sub type and size;
  // 0 when no row fits.
  size_t GetTypeInfoIndex(SQLSMALLINT conciseType, uint16_t internalSubType, SQLLEN size) const;

  virtual SQLLEN GetODBCColumnSize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale, bool isUnsigned) const;
  virtual SQLLEN GetODBCDisplaySize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale, bool isUnsigned) const;
  SQLLEN GetODBCMaxColumnSize(SQLSMALLINT odbcType) const;
  // These three answer an empty Variant where the type has no such value.
  virtual Variant GetODBCOctetLength(SQLSMALLINT conciseType, SQLLEN length) const;
  virtual Variant GetODBCDecimalDigits(SQLSMALLINT conciseType, SQLSMALLINT scale) const;
  virtual Variant GetODBCPrecRadix(SQLSMALLINT conciseType) const;

 protected:
  // Clears the table and adds the UNKNOWN row; subclasses add theirs after it.
  virtual void InitTypeInfos();
  void AddTypeInfo(TODBCTypeInfo info);
  // Completes `info` (name, concise type and descriptive values set) with
  // the column size, radix, SQL_DATA_TYPE, datetime sub code and local name
  // that follow from its type, and adds it.
  void AddDerivedTypeInfo(TODBCTypeInfo info);

 private:
  int32_t FODBCVersion;
  std::vector<TODBCTypeInfo> FTypeInfos;
};

class TODBCMSSQLMetaData : public TODBCMetaData {
 public:
  explicit TODBCMSSQLMetaData(int32_t odbcVersion);

  SQLLEN GetODBCColumnSize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale, bool isUnsigned) const override;
  Variant GetODBCOctetLength(SQLSMALLINT conciseType, SQLLEN length) const override;
  Variant GetODBCPrecRadix(SQLSMALLINT conciseType) const override;

 protected:
  void InitTypeInfos() override;
};

}  // namespace tarnell
