// The record sets of TDS results. Rows of a default result set are read
// straight from the token stream, one row ahead, block by block into the
// record cache; each column of COLMETADATA becomes a field descriptor and
// each cell goes into its record slot in the field's form (TdsCellStorage.cpp).
//
// The end of a result reads the output parameters and return status that
// follow its rows; a result closed half-read is drained (an attention when
// more packets are coming), so the session is free for the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlserver/MSClasses.h"
#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommand.h"

namespace tarnell {

class TTextDecoder;

// The SQL Server type code (301 ... 329) of a field; 0 for none.
uint16_t GetMSDBType(uint16_t dataType, bool isLong, int32_t length, bool isTimestamp, bool isFixed);

// Moves of a server cursor.
enum class TCursorMove : uint8_t { cmFirst, cmNext, cmPrior, cmLast, cmAbsolute, cmRelative, cmRefresh };

class TTDS7RecordSet : public TSqlRecordSet {
 public:
  TTDS7RecordSet();
  ~TTDS7RecordSet() override;

  TTDS7Command* Command() { return static_cast<TTDS7Command*>(GetCommand()); }
  bool HasNextResult() override;
  bool CheckNextResult() override;
  // A failed statement of a batch raises its error from CheckNextResult with
  // the next statement's result already read (up to its rows, or its count
  // kept by the context); a result set is taken here, once, by the call
  // after the failure, which then looks at the counts.
  bool TakeResultAfterFailure();
  bool HasResultAfterFailure() const { return FResultAfterFailure; }
  // While the record set is closed: the results of the last execution not
  // opened yet (counts kept, a result set behind them or after a failure)
  // are dropped and the rest of the response read, unless the next result
  // is being looked for (propOpenNext). A server error met on the way goes
  // with them.
  void DropPendingResults();
  // The server error's tokens were read with the rows: the result ends
  // there, the batch's later results kept for the move to the next one.
  void DropToldFailure() override;
  bool IsNationalField(const TFieldDesc& field) const override { return (field.SubDataType() & 0x8000) != 0; }
  bool CanDisconnect() override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  // ---- server cursors (TdsServerCursor.cpp) ----
  // With a static, keyset or dynamic cursor type the command opens a server
  // cursor and each fetch asks it for one row; the record cache holds that
  // row only. Rows are numbered from 1 on a static or keyset cursor.
  bool IsServerCursor() override { return IsServerCursorType(Command()->CursorType()); }
  // The cursor the command opens for the record set's type: ctBaseTable
  // becomes a dynamic cursor when rows are written through it (not read-only,
  // cursor updates on), else an ordinary result.
  TMSCursorType EffectiveCursorType() const;
  bool IsStaticOrKeysetCursor() override;
  bool IsDynamicCursor() override { return Command()->CursorType() == TMSCursorType::ctDynamic; }
  // Moves the cursor (offset: the row of cmAbsolute, negative from the end;
  // the step of cmRelative); the row there becomes the current record.
  // False, with Bof and Eof set, when there is none.
  bool MoveServerCursor(TCursorMove move, int32_t offset = 0);
  // The row number of the cursor's position: 0 before the first row.
  int32_t CursorRowNum() const noexcept { return FCursorRowNum; }
  void GetPriorRecord(void* recBuf) override;
  void SetToBegin() override;
  void SetToEnd() override;
  // A static or keyset cursor's bookmark is the row number: going to it
  // fetches that row again, and bookmarks compare by it (one without a row
  // sorts after one with). A dynamic cursor's names the row it is on: going
  // to it reads the row again (REFRESH); any other row is refused.
  void GetBookmark(TRecBookmark& bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  int CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) override;
  // Positioned changes through the cursor at its current row, made through
  // the cache's editing (InsertRecord, EditRecord/PostRecord, DeleteRecord),
  // which asks these first. Update sends the fields whose values differ
  // from the row's; insert every field with a value. Without a server
  // cursor they hand the change to the owner's events.
  void NotifyAppend(void* recBuf) override;
  void NotifyUpdate(void* recBuf) override;
  void NotifyDelete() override;
  // With a server cursor: the new row goes to the server, the cache is
  // emptied and the cursor moves to the end. Otherwise the cache's insert.
  void InsertRecord(void* recBuf) override;
  // With a server cursor: the row goes from the server and the cache, and
  // the cursor moves to the next row (or the previous one at the end).
  void DeleteRecord() override;

  // Fills a new descriptor from column `index` of the response's metadata.
  void FillFieldDesc(TMSFieldDesc& field, int index);
  // Stores the cell of the field's column into its slot of `recBuf`.
  // A field that takes a column of the result, and where its null byte lies.
  struct TColumnField {
    const TFieldDesc* Field = nullptr;
    size_t NullByte = 0;
    // 8-bit text read in one piece: its decoders from the code page it comes
    // in (the collation's, or the application's when not translated) into the
    // application's 8-bit text and into UTF-16, chosen with the column map.
    const TTextDecoder* AnsiDecoder = nullptr;
    const TTextDecoder* WideDecoder = nullptr;
  };
  void PutCellIntoBuffer(const TColumnField& column, void* recBuf, const TTDSCellView& cell);
  void PutRowIntoBuffer(void* recBuf, std::vector<TTDSCellValue>& row);
  // Which field takes each column of the result (FColumnFields).
  void MapColumnFields();
  // The column's decoders when it is 8-bit text (TColumnField).
  void ChooseTextDecoders(TColumnField& column, const TTDSFieldInfo& info);

 protected:
  std::unique_ptr<TKdCommand> NewDialectCommand() override;
  TFieldDescClass GetFieldDescType() const override;
  void ExecCommand(int32_t iters, int32_t offset) override;
  void PrepareCore() override;
  // Hands the record set's cursor type to the command; a server cursor
  // fetches one row at a time.
  virtual void ApplyCursorType();
  void CountFetchedRows(int32_t rows, bool fetchBack) override;
  void RequestFieldDescs() override;
  // An open that fails leaves the session free: the rest of the response is drained.
  void OpenCore(bool disableInitFields) override;
  void CloseCore() override;
  // Reads the rest of the response first.
  void CloseCommand() override;
  // SQL Server takes at most 2,100 parameters in a request.
  int32_t MaxParamsPerRequest() const override { return 2100; }
  bool PrepareBlockFetch(bool fetchBack) override;
  void FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) override;
  void ReadOutParamsAfterFetch(bool fetchBack) override;
  // One row of a default result set into `recBuf`; false at its end, whose
  // trailing tokens (output parameters among them) are then read. Raising,
  // it drops the rest of the response first.
  bool ReadResultRow(void* recBuf, bool fetchBack);
  // The same with the row read by `readRow(context, refusal)`, which takes
  // each cell from where it lies in the packet (MapColumnFields first). A
  // row of which a value was refused (`refusal`, its message) raises
  // ERefusedRow once it is taken: the rows after it read in step. A server
  // error behind the last row leaves the row read: the error is kept
  // (KeepFailureAfterRows) for the next call, which finds no row and raises it.
  template <class ReadRow>
  bool ReadResultRowBy(bool fetchBack, ReadRow&& readRow);
  // The result's rows have ended: its trailing tokens are read, the batch's later results kept.
  void EndResult(bool fetchBack);
  // Raises the failure kept behind the rows given; a server error ends the
  // result first (EndResult), leaving the batch's later results.
  [[noreturn]] void RaiseFailureAfterRows(bool fetchBack);
  // Takes each cell of the row in order by `take(column, cell)`. A value
  // `take` cannot decode leaves no cell of the row unread: its message goes
  // into `refusal` and the row's other cells are read past.
  template <class Take>
  void TakeRowCells(TTDS7CommandContext& context, bool hasNullBitmap, std::optional<std::string>& refusal,
                    Take&& take);
  void SkipResultAfterError() noexcept;
  // A default result set, not read in the background.
  bool StartOuterFetch() override;
  bool ReadRowToOuterBuffer(void* recBuf) override;
  // Fixed-size values and UTF-16 text of their column's length are written
  // from the packet into the caller's buffers.
  void PrepareOuterColumns() override;
  bool ReadRowToOuterColumns(void* recBuf, size_t row, bool wholeRecord, bool& reported) override;
  // Each cell of a held row is kept as it came, and decoded or written from there.
  bool CanHoldRows() const override;
  bool ReadHeldRow() override;
  void DecodeHeldCell(const TFieldDesc& field, void* recBuf) override;
  TOuterWrite HeldWrite(const TFieldDesc& field, TOuterWrite wanted) override;
  TOuterCellState WriteHeldCell(const TOuterColumn& column) override;
  uint8_t HeldRawSize(const TFieldDesc& field) const override;
  // A server cursor that is not open has nothing to fetch.
  virtual bool NoRowsToFetch();
  // Drops the rest of the current result; without keepNextResults the
  // rest of the response too (an attention first while packets are due).
  void SkipResult(bool keepNextResults);
  // Skips everything up to the end of the response and forgets the result chain.
  void DrainResponse();
  void CreateFieldDescs();
  // A field descriptor for each column of the current result; the FROM list
  // is not parsed again (CreateFieldDescs does), so the tables stay as they are.
  void AddResultFieldDescs() override;

 private:
  // The current result as the command's cursor; false when it has no rows.
  bool TakeCurrentResult();

  bool FResultAfterFailure = false;
  // A value of fixed size into its slot; false for the other types.
  static bool StoreFixedCell(const TFieldDesc& field, const TTDSFieldInfo& info, uint8_t* slot,
                             const TTDSCellView& cell);
  // By outer column: its column's metadata, and the size of a cell copied as
  // it comes (an integer or a float of the field's own size), else 0.
  struct TOuterCell {
    const TTDSFieldInfo* Info = nullptr;
    uint8_t RawSize = 0;
    const TColumnField* Column = nullptr;  // owCodePageText: its decoders
  };
  // `wanted` when a cell of `field` can be written so from the packet, else owRecord.
  TOuterWrite DirectWrite(const TFieldDesc& field, TOuterWrite wanted);
  // The field takes a column of the result (FColumnFields).
  bool TakesColumn(const TFieldDesc& field) const;
  // A cell into row `row` of `column`'s buffers; what is left to report.
  static TOuterCellState WriteCell(const TOuterColumn& column, const TOuterCell& plan, size_t row,
                                   const TTDSCellView& cell);
  // owDecimalText: the cell's text when it fits `column.Room`, else ocNotWritten and nothing written.
  static TOuterCellState WriteDecimalText(const TOuterColumn& column, const TTDSFieldInfo& info, size_t row,
                                          const TTDSCellView& cell);
  // A cell of an outer column into row `row` of its buffers; false when it has something to report.
  bool WriteOuterCell(size_t index, size_t row, const TTDSCellView& cell);
  // The held row's cell of the field's column.
  TTDSCellView HeldCell(const TFieldDesc& field);
  // Text into the slot, and its length when it holds U+0000 (KeepTextLength).
  void StoreAnsiText(const TColumnField& column, const TTDSFieldInfo& info, void* recBuf, uint8_t* slot,
                     const TTDSCellView& cell);
  void StoreWideText(const TFieldDesc& field, const TTDSFieldInfo& info, void* recBuf, uint8_t* slot,
                     const TTDSCellView& cell);
  void StoreBytes(const TFieldDesc& field, uint8_t* slot, const TTDSCellView& cell);
  bool TrimFor(const TFieldDesc& field) const { return TrimApplies(field.Fixed); }
  // The connection's WideMemos option while connected, else the record set's.
  bool WideMemosInEffect();
  // The type a decimal column kept as BCD or FMTBCD takes by the command's BCD settings.
  uint16_t DecimalFieldType(const TTDSFieldInfo& info);
  // One row from the server cursor into row 0 of the values array: 1, or 0 when none.
  int32_t FetchCursorRow(bool backward);
  // The fetch type and row number of the next static or keyset fetch; false when no row can be there.
  bool NextStaticRequest(bool backward, int32_t& rowNum);
  void NextDynamicRequest(bool backward, int32_t& fetchType, int32_t& rowNum);
  // The number of rows of a static or keyset cursor, by an Info fetch.
  int32_t CursorRowCount();
  // A row number as the cursor procedures take it (32 bits): 0 before the
  // first row, and a number past every row after the last.
  static int32_t CursorPosition(int64_t row) noexcept;
  // Runs one sp_cursorfetch; true when it brought a row (read into row 0).
  bool RunCursorFetch(int32_t fetchType, int32_t rowNum);
  // The row's ROWSTAT cell says the row has gone from the server's table.
  bool RowIsMissing();
  // The fields as input parameters named after them: every field with a
  // value (`changedOnly`: only those that differ from `oldRec`).
  void FieldsAsParams(void* recBuf, void* oldRec, TParamDescs& params);
  WideString UpdatingTableName();

  std::vector<std::vector<TTDSCellValue>> FValuesArray;
  std::vector<TColumnField> FColumnFields;  // by column of the result; no field for a column none takes
  std::vector<int32_t> FOuterOfColumn;      // by column of the result: the outer column written directly, or below 0
  std::vector<TOuterCell> FOuterCells;
  const std::vector<TTDSFieldInfo>* FHeldFields = nullptr;  // the metadata of the held row's result
  bool FHoldRows = false;  // the result's rows can be held (no large value, no row version tracked)
  bool FFetchingIsInit = false;
  bool FWideStrings = true;
  bool FWideMemos = true;
  TMSCursorType FCursorType = TMSCursorType::ctDefaultResultSet;
  // Server cursor position and the next fetch's target.
  int32_t FCursorRowNum = 0;
  bool FLastFetchBack = false;
  bool FFetchFromBookmark = false;
  int32_t FBookmarkSize = 4;   // 4: FBookmarkValue is a row number; 1: 1 first row, 2 last row
  int32_t FBookmarkValue = 1;
  bool FDynamicCursorIsInit = false;
  int32_t FDynamicFetchType = 0;  // an explicit move of a dynamic cursor, 0 for none
  int32_t FDynamicRowNum = 0;
};

}  // namespace tarnell
