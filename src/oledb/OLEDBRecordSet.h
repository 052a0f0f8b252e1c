// TOLEDBRecordSet: the record set of the OLE DB family. It runs its
// TOLEDBCommand, takes the provider's rowset, describes its columns
// (DescribeField, from the columns information), binds them with accessors
// and reads the rows block by block into the record cache. Behind the data
// area each record keeps one 4-byte status word per field (the provider's
// DBSTATUS) in place of a null byte.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "oledb/OLEDBCommand.h"
#include "oledb/OLEDBStream.h"
#include "platform/OleDb.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/TdsCommand.h"

namespace tarnell {

// The record set learns that the provider delivered another cursor type
// than it asked for (and with it, perhaps, another read-only state).
using TCursorTypeChangedProc = std::function<void(TMSCursorType actual)>;

class TOLEDBRecordSet : public TSqlRecordSet {
 public:
  TOLEDBRecordSet();
  ~TOLEDBRecordSet() override;

  TOLEDBCommand* Command() { return static_cast<TOLEDBCommand*>(GetCommand()); }
  bool HasNextResult() override;
  bool CheckNextResult() override;
  // The command's next result with rows goes to `dest` (a record set of this
  // family) with its row count; "Query does not return next result set"
  // when none is left.
  void AssignToNextResult(TSqlRecordSet& dest) override;
  bool IsNationalField(const TFieldDesc& field) const override { return (field.SubDataType() & 0x8000) != 0; }
  // The cursor the record set is read as: its cursor type, except that a
  // base table written through its rowset (not read-only, CursorUpdate on)
  // moves both ways through the provider's position, as a dynamic cursor.
  // Fixed while the record set is open: the open rowset is read as it was
  // opened, and a property changed meanwhile takes effect at the next open.
  TMSCursorType EffectiveCursorType() const noexcept { return FOpenCursorType.value_or(CursorTypeToRead()); }
  bool IsServerCursor() override { return IsServerCursorType(EffectiveCursorType()); }
  bool IsStaticOrKeysetCursor() override {
    const TMSCursorType type = EffectiveCursorType();
    return type == TMSCursorType::ctStatic || type == TMSCursorType::ctKeyset;
  }
  bool IsDynamicCursor() override { return EffectiveCursorType() == TMSCursorType::ctDynamic; }
  // A provider's report that the operation was cancelled (DB_E_CANCELED).
  static bool IsCancelError(const Exception& e);
  bool IsCanceledError(const Exception& e) const override { return IsCancelError(e); }
  bool FetchFailureEndsRows(const std::exception_ptr& failure) const override;

  // ---- server cursors (OLEDBServerCursor.cpp) ----
  // A static or keyset cursor is read one row at a time through the
  // provider's IRowsetLocate; the cache holds that row only. Its rows are
  // numbered by their bookmarks (from 1), which serve as the record set's
  // bookmarks and give the record count before any row is read.
  void GetPriorRecord(void* recBuf) override;
  void SetToBegin() override;
  void SetToEnd() override;
  void GetBookmark(TRecBookmark& bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  int CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) override;
  // The hidden bookmark column (the last field), or none.
  TFieldDesc* BookmarkField();
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  int32_t NullIndicatorWidth() const override { return 4; }
  // The provider's status of a field in a record.
  com::DBSTATUS GetStatus(const TFieldDesc& field, const void* recBuf) const;
  void SetStatus(const TFieldDesc& field, void* recBuf, com::DBSTATUS value);
  // Null is status 3 (a large value holding data counts as not null).
  bool GetNull(const TFieldDesc& field, void* recBuf) override;
  void SetNull(const TFieldDesc& field, void* recBuf, bool value) override;
  // A BCD value the provider could not fit (status 6, data overflow) is
  // refused when it is read ("BCD overflow"), not when its row is fetched.
  void GetField(const TFieldDesc& field, void* recBuf, void* dest, bool& isBlank, bool needConvert = false) override;
  void GetFieldAsVariant(const TFieldDesc& field, void* recBuf, Variant& value, bool useRollback = false) override;

  // Reads a rowset the record set did not execute (a schema rowset): the
  // record set is closed, takes the rowset and becomes read-only.
  void SetIRowset(com::ComPtr<com::IUnknown> rowset);
  bool IsMetaInfo() const noexcept { return !FNativeRowset; }
  TMSCursorType CursorType() const noexcept { return FCursorType; }
  TCursorTypeChangedProc CursorTypeChanged;

  // ---- row changes (OLEDBRowChanges.cpp) ----
  // The cursor type value that marks the rowset of a table-valued parameter.
  static constexpr uint8_t TableValuedRowsetMarker = 10;
  // The provider's table-valued-parameter rowset of type `FTableTypeName`
  // holding every cached record, built at the first request and kept until
  // the result closes.
  com::ComPtr<com::IRowset> GetTableValuedRowset();
  // The table type a table-valued parameter's records belong to ("dbo." when bare).
  void SetTableTypeName(const WideString& name) { FTableTypeName = name; }
  // With a changeable rowset: the new record is the row whose handle is held;
  // a delete does not read ahead (that would give up the handle of the row
  // to delete).
  void InsertRecord(void* recBuf) override;
  void DeleteRecord() override;
  bool IsTableValuedRowset() const noexcept { return static_cast<uint8_t>(FCursorType) == TableValuedRowsetMarker; }

  // Fills `field` for a column; false when the column's type has no internal type.
  bool DescribeField(const WideString& name, const WideString& actualName, TMSFieldDesc& field, uint64_t columnSize,
                     int scale, int precision, bool isAutoInc, uint32_t flags, uint16_t oleDBType, uint64_t ordinal);
  // SQL Server Compact's query for the key columns of `table` (a literal,
  // quotes doubled).
  static WideString CompactKeyColumnsSQL(const WideString& table);
  // "Field[%d] %s - %s (Status = %Xh)." for each field whose status tells an error.
  WideString AnalyzeFieldStatus(com::HRESULT hr, const void* recBuf) const;
  // A provider result: OLEDBCheck with the field statuses of `recBuf` as extra text.
  void Check(com::HRESULT hr, const void* recBuf = nullptr);

 protected:
  std::unique_ptr<TKdCommand> NewDialectCommand() override;
  TFieldDescClass GetFieldDescType() const override;
  void RequestFieldDescs() override;
  void ExecCommand(int32_t iters, int32_t offset) override;
  void CloseCore() override;
  bool PrepareBlockFetch(bool fetchBack) override;
  void FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) override;
  void ReadOutParamsAfterFetch(bool fetchBack) override;
  void FreeFetchBuffer() override;
  void CountFetchedRows(int32_t rows, bool fetchBack) override;
  // Smart fetch is refused on a server cursor; a base table is opened
  // through the provider's IOpenRowset first.
  void OpenCore(bool disableInitFields) override;
  // With a changeable rowset (FIRowsetUpdate) changes go into the rowset;
  // otherwise as generated SQL.
  void NotifyAppend(void* recBuf) override;
  void NotifyUpdate(void* recBuf) override;
  void NotifyDelete() override;

 private:
  // One accessor over the record buffer or over the fetch buffer, with its fields.
  struct TAccessorBlock {
    com::HACCESSOR Handle = 0;
    bool InFetchBuffer = false;
    std::vector<TFieldDesc*> Fields;
    std::vector<size_t> Areas;  // fetch-buffer areas of the fields (fetch block only)
  };
  // ---- row changes (OLEDBRowChanges.cpp) ----
  // The base table (FBaseTableName) opened through IOpenRowset.
  void OpenBaseTableRowset();
  void OpenTableValuedRowset();
  // Writes a record into the rowset: the blocks that changed, or all blocks
  // when none did (a second, forced pass).
  void WriteRecord(void* recBuf, bool insert);
  bool WriteBlocks(uint8_t* oldRec, uint8_t* newRec, bool insert, bool force, TOLEDBStreamList& streams);
  bool FieldChanged(const TFieldDesc& field, uint8_t* oldRec, uint8_t* newRec);
  // A fetch-buffer field's value of `recBuf` into its area, in the bound form.
  void PutFetchBlockField(const TFieldDesc& field, size_t area, uint8_t* recBuf, TOLEDBStreamList& streams);
  // The held row handle belongs to the current record (never another row's).
  void CheckHeldRow();
  void UpdatePendingRow();
  void UndoPendingRow();

  void SetCommandProperties();
  // The rowset interfaces of the command's result: IRowsetLocate for a
  // static or keyset cursor, IRowsetUpdate (when offered) for a writable
  // keyset or dynamic one, whose changes then go into its rowset.
  void QueryRecordSetInterfaces();
  // A static or keyset cursor: its row count from the last row's bookmark,
  // and the position before the first row.
  void InitCursorFetch();
  // The bookmark of the row held (FRowArray[0]) into `recBuf`, through the
  // accessor block that binds it.
  void GetHeldRowBookmark(uint8_t* recBuf);
  // The bookmark of the current cached row; 0 when there is none, or the row
  // has none (one appended as generated SQL).
  int32_t CurrentRowBookmark();
  // A static or keyset cursor reads on from the current row, which the cache
  // may hold past the row fetched last (a row appended through the rowset):
  // the position is taken from that row's bookmark.
  void PositionAtCurrentRow();
  // The next row of a static or keyset cursor into `recBuf`; false when none.
  bool FetchCursorRow(bool fetchBack, uint8_t* recBuf);
  // GetRowsAt from a bookmark (1 byte: first or last row; 4 bytes: a row
  // number); the handles obtained go to FRowArray.
  bool FetchRowsAt(int32_t bookmarkSize, int32_t bookmark, int64_t offset, int64_t count);
  // Moves to the row a bookmark names (see FetchRowsAt) and reads it into
  // the cache; false, with Bof or Eof set, when there is none.
  bool MoveCursorTo(int32_t bookmarkSize, int32_t bookmark, bool fetchBack);
  bool CursorIsOpen() { return Active() && IsStaticOrKeysetCursor() && FIRowsetLocate; }
  // The next row of a dynamic cursor, forwards or backwards from the
  // provider's own position, into `recBuf`; false at an end.
  bool FetchDynamicRow(bool fetchBack, uint8_t* recBuf);
  // A dynamic cursor has no bookmarks: an end is reached by reading up to it.
  void ReadDynamicCursorToEnd(bool fetchBack);
  // After an execution with a warning: the cursor type the provider really gave.
  void DetectActualCursorType();
  // The cursor type to read as by the properties as they stand (see EffectiveCursorType).
  TMSCursorType CursorTypeToRead() const noexcept {
    return FCursorType == TMSCursorType::ctBaseTable && !FReadOnly && FCursorUpdate ? TMSCursorType::ctDynamic
                                                                                      : FCursorType;
  }
  void DescribeFieldsFromColumnsInfo(com::IUnknown* source);
  // The provider's hidden key columns (DBPROP_HIDDENCOLUMNS of the result)
  // when unique rows are asked for and their key columns are shown; else 0.
  com::DBORDINAL ShownHiddenColumnCount(com::IUnknown* result);
  // The extended route (OLEDBColumnsRowset.cpp): the provider's columns
  // rowset, with base catalog, schema, table and column names, computed and
  // auto-increment columns, and the key columns the provider adds for
  // unique rows (hidden).
  void DescribeFieldsFromColumnsRowset(com::IUnknown* source);
  // SQL Server Compact: the key and auto-increment columns of the updating
  // table, from the server's information schema.
  void ReadCompactKeyColumns(const WideString& table);
  [[noreturn]] static void RaiseUnknownFieldType(const WideString& name, uint16_t oleDBType);
  // Appends a described field; the bookmark column (ordinal 0) is kept
  // aside in `bookmark`, hidden, to be appended last.
  void AddDescribedField(std::unique_ptr<TFieldDesc> field, std::unique_ptr<TFieldDesc>& bookmark);
  void AppendField(std::unique_ptr<TFieldDesc> field);
  void FillBindings();
  bool FetchRowHandles(int32_t count);
  // The result of a row fetch. The end of the rowset and the rowset's limit
  // of open rows (DB_S_ROWLIMITEXCEEDED) only end the fetch short. Finding no
  // row is no failure either where the provider says so with an error: the
  // first row of an empty rowset named by bookmark (DB_E_BADBOOKMARK for
  // bookmark 1; 0 stands for a fetch without a bookmark), or a start past the
  // rows from a version 7 client (DB_E_BADSTARTPOSITION). Anything else is checked.
  void CheckFetchResult(com::HRESULT hr, int32_t bookmark);
  void ClearHRow();
  // Reads one row into `recBuf` through every accessor block.
  void GetRowData(com::HROW row, uint8_t* recBuf);
  void MoveFetchBlockField(const TFieldDesc& field, size_t area, uint8_t* recBuf);
  // SQL Server Compact binds money as its 64-bit integer scaled by 10000
  // while the record holds a double: a record block's money values turned
  // into the provider's form (before a write) or back (after a read).
  void ConvertCompactMoney(const TAccessorBlock& block, uint8_t* recBuf, bool toProvider);
  void CloseResult();
  void ReleaseAccessors();
  // The command's next result is asked for ahead once this one ends.
  void EndOfResult();

  TMSCursorType FCursorType = TMSCursorType::ctDefaultResultSet;
  // The cursor type the open rowset is read as; none while closed.
  std::optional<TMSCursorType> FOpenCursorType;
  bool FUniqueRecords = true;
  bool FHideSystemUniqueFields = true;
  bool FWideStrings = true;
  bool FWideMemos = true;
  bool FDisableMultipleResults = false;
  bool FRequestSQLObjects = true;
  // This record set runs SQL Server Compact's key query (which asks no keys itself).
  bool FPopulatingKeyInfo = false;
  com::ComPtr<com::IRowset> FIRowset;
  com::ComPtr<com::IRowsetLocate> FIRowsetLocate;
  // Where a static or keyset cursor is: the bookmark of its row, or just
  // before the first row (-1) or after the last (+1) once a fetch ran off an end.
  int32_t FBookmarkValue = 0;
  int FCursorEdge = -1;
  // The next fetch goes to this bookmark rather than one row on.
  bool FFetchFromBookmark = false;
  int32_t FTargetSize = 4, FTargetValue = 0;
  // A dynamic cursor: the way the last fetch read, and whether it gave a
  // row (the current one, which the provider's position lies past).
  bool FLastFetchBack = false;
  bool FLastFetchOK = false;
  com::ComPtr<com::IAccessor> FAccessor;
  std::vector<TAccessorBlock> FAccessorBlocks;
  std::vector<uint8_t> FFetchBuffer;
  std::vector<com::HROW> FRowArray;
  com::DBCOUNTITEM FRowsObtained = 0;
  bool FHRowAccessible = false;
  bool FLastFetchEnd = false;
  bool FFetchingIsInit = false;
  bool FNativeRowset = true;
  // The rowset's changes (IRowsetUpdate when it defers them).
  com::ComPtr<com::IRowsetChange> FIRowsetUpdate;
  // The cached record the held row handle was read into or inserted as.
  TItemHeader* FHRowItem = nullptr;
  WideString FBaseTableName;
  WideString FTableTypeName;
};

}  // namespace tarnell
