// The abstract bulk loader of the data-access core.
//
// A caller names a table; the loader learns its columns (CreateColumns, or
// columns the caller adds followed by CheckColumnsInfo), then takes values
// row by row and column by column through PutColumnData, which enforces the
// row order: rows are numbered from 1, a value goes to the row being filled
// or to the next one, never to an earlier row and never past the next. A
// dialect's loader stores the values and writes the rows (StoreColumnValue,
// DoLoad, Finish); the connection names that class (GetLoaderClass).
//
// An object value (a large value, a table) given to a column is held by the
// loader (HoldObjectValue, a Ref) until the row is written and
// ReleaseObjectValues lets it go, so the caller may drop its own reference.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/KdObjectList.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"

namespace tarnell {

class TFieldDesc;
class TKdConnection;
class TKdRecordSet;
class TKdTransaction;

class TKdLoaderColumn {
 public:
  TKdLoaderColumn() = default;
  virtual ~TKdLoaderColumn() = default;
  TKdLoaderColumn(const TKdLoaderColumn&) = delete;
  TKdLoaderColumn& operator=(const TKdLoaderColumn&) = delete;

  uint16_t DataType() const noexcept { return FDataType; }
  // A dialect's column may adjust the type it is given (wide text).
  virtual void UpdateDataType(uint16_t value) { FDataType = value; }
  void SetDataType(uint16_t value) { UpdateDataType(value); }

  int32_t ActualFieldNo = -1;  // the column's field number in the table's result
  WideString Name;
  uint16_t SubDataType = 0;
  int32_t Size = 0;
  int32_t DataSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;

 protected:
  uint16_t FDataType = 0;
};

class TKdLoaderColumns : public ObjectList<TKdLoaderColumn> {
 public:
  TKdLoaderColumn* GetColumn(int index) const { return Items(index); }
  void SetColumn(int index, std::unique_ptr<TKdLoaderColumn> value);
  // The first column whose name matches `name` in any letter case, or -1.
  int GetColumnIndexByName(WideStringView name) const;
  TKdLoaderColumn* FindColumnByName(WideStringView name) const;
  // "Invalid column name" when none matches.
  TKdLoaderColumn* GetColumnByName(WideStringView name) const;
};

class TKdLoader {
 public:
  TKdLoader() = default;
  virtual ~TKdLoader();
  TKdLoader(const TKdLoader&) = delete;
  TKdLoader& operator=(const TKdLoader&) = delete;

  virtual void SetConnection(TKdConnection* value) { FConnection = value; }
  virtual void SetTransaction(TKdTransaction* value) { FTransaction = value; }
  TKdConnection* Connection() const noexcept { return FConnection; }
  TKdTransaction* Transaction() const noexcept { return FTransaction; }
  const WideString& TableName() const noexcept { return FTableName; }
  void SetTableName(WideStringView value) { FTableName = WideString(value); }
  TKdLoaderColumns& Columns() noexcept { return FColumns; }
  bool QuoteNames() const noexcept { return FQuoteNames; }
  bool UseBlankValues() const noexcept { return FUseBlankValues; }
  // Rows the dialect's loader has written so far.
  int32_t LoadedRows() const noexcept { return FLoadedRows; }

  // Codes 21 (QuoteNames) and 95 (UseBlankValues); any other code is a
  // programming error (the root assertion with the code).
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  // The columns of the table, from an empty query, in field order (read-only
  // fields left out while the skip flag is set).
  void CreateColumns();
  // Columns added by the caller take the field numbers of the table's
  // fields of their names.
  void CheckColumnsInfo();

  virtual void Prepare();
  // The count is a hint a dialect may use; the base ignores it.
  virtual void Prepare(int32_t recordCount);
  // Forgets the rows: the next value is for row 1.
  virtual void Reset();
  // One value: Col from 0, Row from 1 (see the header comment for the order).
  virtual void PutColumnData(int col, int row, const Variant& value);
  // Drops the row being filled when it is not written yet.
  void DiscardRow();
  // Writes what is still pending; ends the load. Empty here.
  virtual void DoLoad() {}
  virtual void Finish() {}

 protected:
  virtual void DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field);
  virtual void PrepareHook() {}
  virtual void StoreColumnValue(int col, int row, const Variant& value) {}
  virtual bool ColumnWriteAllowed() { return true; }
  virtual std::unique_ptr<TKdLoaderColumn> GetColumnClass(int index) { return std::make_unique<TKdLoaderColumn>(); }

  // "TableName must be defined" for an empty or blank name.
  void CheckTableName() const;
  // The open empty result of the table's columns: "SELECT * FROM <table>
  // WHERE 1=0", the name quoted as one identifier unless it already has a
  // quoted or qualified form the caller chose (see the .cpp).
  std::unique_ptr<TKdRecordSet> OpenColumnsQuery();
  // The loader's extra reference on an object value, kept until released.
  void HoldObjectValue(const Variant& value);
  void ReleaseObjectValues() noexcept;

  TKdConnection* FConnection = nullptr;
  TKdTransaction* FTransaction = nullptr;
  WideString FTableName;
  TKdLoaderColumns FColumns;
  int32_t FLastRow = -1;
  int32_t FLoadedRows = 0;
  bool FSkipReadOnlyFieldDescs = true;
  bool FObjectReleaseNeeded = false;
  bool FQuoteNames = false;
  bool FUseBlankValues = true;

 private:
  std::vector<Ref<TSharedObject>> FHeldObjects;
};

}  // namespace tarnell
