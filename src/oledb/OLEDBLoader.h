// TOLEDBLoader: the bulk loader of the OLE DB family. It opens the target
// table as a fast-load rowset with the SQL Server load options, keeps one row
// of values in a buffer described by an accessor (the parameter slots of the
// command), inserts the row when the caller moves on to the next one, and
// commits the load at Finish.
#pragma once

#include <memory>
#include <vector>

#include "core/KdLoader.h"
#include "core/ParamDesc.h"
#include "oledb/OLEDBParamBuffer.h"
#include "platform/OleDb.h"
#include "sqlserver/MSLoadOptions.h"

namespace tarnell {

class TMSSQLConnection;

class TOLEDBLoader : public TKdLoader {
 public:
  TOLEDBLoader();
  ~TOLEDBLoader() override;

  void SetConnection(TKdConnection* value) override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  // Opens the fast-load rowset and builds the row's accessor.
  void Prepare() override;
  using TKdLoader::Prepare;
  // A value of the next row first inserts the pending one.
  void PutColumnData(int col, int row, const Variant& value) override;
  // Inserts the pending row.
  void DoLoad() override;
  // Commits the load and lets go of the rowset.
  void Finish() override;

  // "ROWS_PER_BATCH = n, KILOBYTES_PER_BATCH = n, TABLOCK, CHECK_CONSTRAINTS,
  // FIRE_TRIGGERS", each part only when its option is set.
  WideString OptionsText() const;

 protected:
  void DescribeColumn(TKdLoaderColumn& column, const TFieldDesc& field) override;
  void StoreColumnValue(int col, int row, const Variant& value) override;
  bool ColumnWriteAllowed() override { return !FParams.empty(); }
  std::unique_ptr<TKdLoaderColumn> GetColumnClass(int index) override;

 private:
  void OpenFastLoadRowset();
  void InsertRow();
  void ResetRowValues();
  void WriteValue(size_t index);
  void RenewStreams();
  void ReleaseLoad() noexcept;

  TMSSQLConnection* FMSConnection = nullptr;
  com::ComPtr<com::IRowsetFastLoad> FIRowsetFastLoad;
  com::ComPtr<com::IAccessor> FAccessor;
  com::HACCESSOR FAccessorHandle = 0;
  std::vector<std::unique_ptr<TParamDesc>> FParams;
  std::vector<TOLEDBParamBinding> FBindings;
  std::vector<uint8_t> FRowBuffer;
  // The pending row's large values and the streams the provider reads them
  // through (a large value has no room in the row buffer).
  TOLEDBParamStreams FBlobList;
  TMSLoadOptions FOptions;
};

}  // namespace tarnell
