// The bulk loaders of a SQL Server connection.
//
// No bulk-load packet: the loader reads the table's columns with a
// "select top 0 * from" query, builds one parameterised INSERT and runs it
// once per row through sp_executesql, all inside one transaction of its own
// that Finish commits. A row is sent when the first value of the next row
// arrives, the last one at DoLoad. TTDS7Loader adds the identity rule
// (SET IDENTITY_INSERT while KeepIdentity is on) and stores the other load
// options, which change nothing.
//
// Names: the table reaches SQL as its catalog, schema and name parts, each
// quoted where needed, and every column name is quoted, so names holding
// blanks or "]" load like any other. The parameters are named P1..Pn by
// column position, since a column name need not be a valid parameter name.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/KdLoader.h"
#include "core/KdObjectList.h"
#include "core/KdSharedObject.h"
#include "sqlserver/MSLoadOptions.h"

namespace tarnell {

class TBlob;
class TKdCommand;
class TKdTransaction;
class TParamDesc;
class TSqlFieldDesc;
class TSqlRecordSet;

// A loader column that knows whether its values are UTF-16.
class TMSLoaderColumn : public TKdLoaderColumn {
 public:
  // A wide column's 8-bit types become their UTF-16 forms.
  void UpdateDataType(uint16_t value) override;
  bool IsWide = false;
};

class TTDSLoader : public TKdLoader {
 public:
  TTDSLoader();
  ~TTDSLoader() override;

  void Prepare() override;
  using TKdLoader::Prepare;
  void PutColumnData(int col, int row, const Variant& value) override;
  void DoLoad() override;
  void Finish() override;

  // The INSERT text the load runs (after Prepare).
  WideString InsertSQL() const;
  const WideString& FullTableName() const noexcept { return FFullTableName; }

 protected:
  bool ColumnWriteAllowed() override { return FInsertCommand != nullptr; }
  // True when the column stays out of the INSERT (and its value is not sent).
  virtual bool SkipColumn(const TSqlFieldDesc& field) = 0;
  virtual void BeforeLoad() {}
  virtual void AfterLoad() {}

  // Runs `sql` on a command of the connection's class; the load goes on when it fails.
  void ExecuteQuietly(const WideString& sql) noexcept;
  TSqlRecordSet& ColumnsRowset() { return *FColmetadataRowset; }

 private:
  void ExecuteRow();
  void ClearRowValues() noexcept;
  void FreeLoadObjects() noexcept;

  std::vector<Ref<TBlob>> FBlobList;
  WideString FFullTableName;
  std::unique_ptr<TKdCommand> FInsertCommand;
  std::unique_ptr<TKdTransaction> FLoadTransaction;
  std::unique_ptr<TSqlRecordSet> FColmetadataRowset;
  // One parameter per loader column: the command's own for a column in the
  // INSERT, a detached one for a skipped column (kept, never sent).
  std::vector<TParamDesc*> FColumnParams;
  ObjectList<TParamDesc> FSkippedParams;
};

class TTDS7Loader : public TTDSLoader {
 public:
  // Codes 1066-1072; others go to the core.
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  // "Only Direct supported" unless the connection uses the direct provider.
  void Prepare() override;
  using TKdLoader::Prepare;

 protected:
  void DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field) override;
  std::unique_ptr<TKdLoaderColumn> GetColumnClass(int index) override;
  // Identity columns without KeepIdentity, read-only ones while skipped, row versions.
  bool SkipColumn(const TSqlFieldDesc& field) override;
  void BeforeLoad() override;
  void AfterLoad() override;

 private:
  TMSLoadOptions FOptions;
  bool FIdentityInsertOn = false;
};

}  // namespace tarnell
