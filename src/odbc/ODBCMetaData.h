// The catalog object of a connection: the catalog functions (SQLTablesW,
// SQLColumnsW, ...), each answering as the result set of the statement it was
// called on; the type-info table that SQLGetTypeInfoW lists and the
// descriptors name column types by; and the size rules (column size, display
// size, octet length, decimal digits, radix) of a column of a given ODBC
// type, length and scale. The base class checks and normalises the name
// arguments and defines the fixed result layouts; TODBCMSSQLMetaData answers
// from SQL Server's catalog procedures and holds SQL Server's type table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

class ETDSError;
class TODBCStatement;

enum class TODBCMetaDataKind : uint8_t {
  mkSchemas, mkTables, mkTablePrivileges, mkColumnPrivileges, mkColumns, mkPrimaryKeys, mkForeignKeys,
  mkSpecialColumns, mkStatistics, mkProcedures, mkProcedureColumns
};

// A name argument of a catalog function: none for a null pointer, else its text.
using TMetaName = std::optional<WideString>;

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

  // ---- the catalog functions ----
  // Each builds `statement`'s result (the statement is inactive on entry).
  virtual bool Supports(TODBCMetaDataKind kind) const;
  void SQLGetTypeInfo(TODBCStatement& statement, SQLSMALLINT dataType) const;
  void SQLTables(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                 const TMetaName& table, const TMetaName& type) const;
  void SQLCatalogs(TODBCStatement& statement) const { InternalCatalogs(statement); }
  void SQLSchemas(TODBCStatement& statement) const { InternalSchemas(statement); }
  void SQLTableTypes(TODBCStatement& statement) const { InternalTableTypes(statement); }
  void SQLColumns(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                  const TMetaName& table, const TMetaName& column) const;
  void SQLStatistics(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                     const TMetaName& table, SQLUSMALLINT unique, SQLUSMALLINT reserved) const;
  void SQLSpecialColumns(TODBCStatement& statement, SQLUSMALLINT identifierType, const TMetaName& catalog,
                         const TMetaName& schema, const TMetaName& table, SQLUSMALLINT scope,
                         SQLUSMALLINT nullable) const;
  void SQLPrimaryKeys(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                      const TMetaName& table) const;
  void SQLForeignKeys(TODBCStatement& statement, const TMetaName& pkCatalog, const TMetaName& pkSchema,
                      const TMetaName& pkTable, const TMetaName& fkCatalog, const TMetaName& fkSchema,
                      const TMetaName& fkTable) const;
  void SQLTablePrivileges(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                          const TMetaName& table) const;
  void SQLColumnPrivileges(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                           const TMetaName& table, const TMetaName& column) const;
  void SQLProcedures(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                     const TMetaName& proc) const;
  void SQLProcedureColumns(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                           const TMetaName& proc, const TMetaName& column) const;

  // The fixed result layout of a kind, with no rows.
  static void CreateResultFields(TODBCStatement& statement, TODBCMetaDataKind kind);
  static void CreateTypeInfoFields(TODBCStatement& statement);
  static void EmptyResult(TODBCStatement& statement, TODBCMetaDataKind kind);
  // A "%" anywhere, or a "_" not escaped by a backslash.
  static bool HasWildcard(WideStringView text);

 protected:
  // The normalised arguments (an empty text: not given). The base class
  // answers the three table enumerations itself; the others are the dialect's.
  virtual void InternalTableTypes(TODBCStatement& statement) const;
  virtual void InternalCatalogs(TODBCStatement& statement) const;
  virtual void InternalSchemas(TODBCStatement& statement) const;
  virtual std::vector<WideString> GetTableTypeNames() const { return {u"TABLE", u"VIEW", u"SYSTEM TABLE"}; }
  virtual void InternalTables(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                              const WideString& table, const std::vector<WideString>& types) const;
  virtual void InternalTablePrivileges(TODBCStatement& statement, const WideString& catalog,
                                       const WideString& schema, const WideString& table) const;
  virtual void InternalColumns(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                               const WideString& table, const WideString& column) const;
  virtual void InternalColumnPrivileges(TODBCStatement& statement, const WideString& catalog,
                                        const WideString& schema, const WideString& table,
                                        const WideString& column) const;
  virtual void InternalPrimaryKeys(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                                   const WideString& table) const;
  virtual void InternalForeignKeys(TODBCStatement& statement, const WideString& pkCatalog,
                                   const WideString& pkSchema, const WideString& pkTable,
                                   const WideString& fkCatalog, const WideString& fkSchema,
                                   const WideString& fkTable) const;
  virtual void InternalSpecialColumns(TODBCStatement& statement, SQLUSMALLINT identifierType,
                                      const WideString& catalog, const WideString& schema, const WideString& table,
                                      SQLUSMALLINT scope, SQLUSMALLINT nullable) const;
  virtual void InternalStatistics(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                                  const WideString& table, SQLUSMALLINT unique, SQLUSMALLINT reserved) const;
  virtual void InternalProcedures(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                                  const WideString& proc) const;
  virtual void InternalProcedureColumns(TODBCStatement& statement, const WideString& catalog,
                                        const WideString& schema, const WideString& proc,
                                        const WideString& column) const;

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

  // A backslash before "_" or "%" becomes that character in square brackets
  // (LIKE's literal form); a "[" becomes "[[]", since LIKE would read a set.
  static WideString ConvertPatternEscapes(WideStringView pattern);
  // The server's answers that mean the object asked about is not there, in
  // any language: an unknown database (911), object (15009), a catalog other
  // than the current one (15250, sp_fkeys), or "does not exist" in a message.
  // An answer that names `procedure`, the procedure called, is about that
  // procedure (a server without it), never about an absent object.
  static bool IsNotFoundError(const ETDSError& e, WideStringView procedure = {});
  // Whether a message of the answer names `procedure` as a whole name (any case).
  static bool NamesProcedure(const ETDSError& e, WideStringView procedure);

 protected:
  void InitTypeInfos() override;
  void InternalTableTypes(TODBCStatement& statement) const override;
  void InternalCatalogs(TODBCStatement& statement) const override;
  void InternalSchemas(TODBCStatement& statement) const override;
  void InternalTables(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                      const WideString& table, const std::vector<WideString>& types) const override;
  void InternalTablePrivileges(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                               const WideString& table) const override;
  void InternalColumns(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                       const WideString& table, const WideString& column) const override;
  void InternalColumnPrivileges(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                                const WideString& table, const WideString& column) const override;
  void InternalPrimaryKeys(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                           const WideString& table) const override;
  void InternalForeignKeys(TODBCStatement& statement, const WideString& pkCatalog, const WideString& pkSchema,
                           const WideString& pkTable, const WideString& fkCatalog, const WideString& fkSchema,
                           const WideString& fkTable) const override;
  void InternalSpecialColumns(TODBCStatement& statement, SQLUSMALLINT identifierType, const WideString& catalog,
                              const WideString& schema, const WideString& table, SQLUSMALLINT scope,
                              SQLUSMALLINT nullable) const override;
  void InternalStatistics(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                          const WideString& table, SQLUSMALLINT unique, SQLUSMALLINT reserved) const override;
  void InternalProcedures(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                          const WideString& proc) const override;
  void InternalProcedureColumns(TODBCStatement& statement, const WideString& catalog, const WideString& schema,
                                const WideString& proc, const WideString& column) const override;

 private:
  // Runs "EXEC <prefix><procedure> <arguments>" as the statement's result; a
  // "does not exist" failure of the server gives `kind`'s empty layout
  // instead, unless it is the procedure that does not exist. False when the
  // result is that empty layout.
  bool RunCatalogQuery(TODBCStatement& statement, WideStringView prefix, WideStringView procedure,
                       const WideString& arguments, TODBCMetaDataKind kind) const;
  // The same with every failure of the server going to the caller.
  bool ExecuteCatalogCall(TODBCStatement& statement, WideStringView prefix, WideStringView procedure,
                          const WideString& arguments, TODBCMetaDataKind kind) const;
  // The server's ODBC 2 column names of `kind` renamed, extra columns hidden.
  void ShapeResult(TODBCStatement& statement, TODBCMetaDataKind kind) const;
  // SQL_DATA_TYPE and friends as the String Types setting asks.
  void ApplyStringTypes(TODBCStatement& statement) const;
};

}  // namespace tarnell
