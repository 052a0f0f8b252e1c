// The statement handle, a child of its connection. It runs SQL text through
// its record set, describes the result in its IRD and moves rowsets into the
// buffers its ARD binds, converting each column on the way.
//
// The dialect's subclass gives the record set (its constructor hands it to
// Init: no virtual call runs in a constructor) and the "next result" steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/DataTypes.h"
#include "core/ColumnCopies.h"
#include "core/KdRecordSet.h"
#include "core/KdVariant.h"
#include "core/SQLInfo.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

class TFieldDesc;
class TParamDesc;
class TODBCConnection;
class TOnDemandConverter;
class TRecordWriter;
class TRwSQLGenerator;
enum class TSQLState : uint8_t;

enum class TStatementState : uint8_t {
  ssInactive, ssSqlParsed, ssPrepared, ssNeedParamData, ssBoundParams,
  ssExecuted, ssFetching, ssNeedColumnData, ssBoundColumns, ssFetched
};
enum class TCursorType : uint8_t { ctForwardOnly, ctStatic, ctKeysetDriven, ctDynamic };
enum class TFetchOrientation : uint8_t { foNext, foPrior, foFirst, foLast, foAbsolute, foRelative };
// How a filter of a catalog query compares a column with a value.
enum class TCompareOperator : uint8_t { coEqual, coLike };

class TODBCStatement : public TODBCObject {
 public:
  // The handle class and type code CheckHandle tells it by.
  using HandleClass = TODBCStatement;
  static constexpr SQLSMALLINT ObjectHandleType = SQL_HANDLE_STMT;

  ~TODBCStatement() override;

  // Before its IRD is read: false while the statement is inactive (nothing
  // prepared or executed, so nothing to describe).
  virtual bool CanDescribe() const { return FState != TStatementState::ssInactive; }
  // A value is not sent as a sql_variant: an input or input/output parameter
  // of that type is refused (HYC00, false) unless its `indicator` holds
  // SQL_NULL_DATA (a NULL, which has no base type, is sent; execution refuses
  // any other value); an output one is read.
  bool CheckVariantParam(SQLSMALLINT sqlType, SQLSMALLINT direction, const SQLLEN* indicator);
  // Runs a prepare that was put off until a description is needed; false
  // when it fails (its diagnostics stay on the statement). The result of a
  // SELECT is described before it runs, as far as the server tells it: a
  // description the server refuses is left to the execution, one cut short
  // (time-out, cancel, lost link) fails and is asked for again next time.
  virtual bool RunDelayedPrepare();
  // `descriptors`, an application descriptor, is being freed: a statement
  // that uses it as its ARD or APD goes back to its own.
  virtual void DescriptorFreed(const TODBCDescriptors& descriptors);
  // Before a result column's table is named: the record set ties its fields
  // to the tables the server or the query names (as ColumnWritable has them).
  virtual void InitExtFieldsInfo();
  // Whether a positioned change can write the column of `field`: one of the
  // table changes write, tied to it by the server's word or the query's.
  bool ColumnWritable(const TFieldDesc& field);
  // How the statement's dialect quotes and splits object names.
  virtual const TSQLInfo& SQLInfo() const;
  // Rows affected by the last execution (SQL_DIAG_ROW_COUNT); -1 when unknown.
  virtual SQLLEN RowsProcessed() const { return FRowsProcessed; }
  // Records in the result set (SQL_DIAG_CURSOR_ROW_COUNT).
  virtual SQLLEN RowCount() const;

  // ---- state and text ----
  TStatementState State() const { return FState; }
  bool CursorOpen() const { return FState >= TStatementState::ssFetching; }
  // A cancel closed the cursor (in the middle of a fetch, or between two
  // calls), or a failed SQLEndTran did (KeepClosedCursor): until the
  // statement closes or runs again, SQLCloseCursor closes it as the open
  // cursor a Driver Manager may still take it for.
  bool CursorStopped() const { return FCursorStopped; }
  // The end of a transaction closed the cursor and then failed: a Driver
  // Manager keeps the cursors of a failed SQLEndTran open. The cursor counts
  // as stopped; on a lost link, a fetch tells the loss (08S01).
  void KeepClosedCursor();
  // SQLCancel met no call on the statement while its cursor was open (under
  // the call lock): the cursor counts as closed from now on, and the next
  // call closes it (SettleCancelledCursor). The cancelling thread closes
  // nothing itself: the close may wait for the server.
  void CancelCursor() { FCursorCancelled = true; }
  // At the start of every call on the statement, inside its frame: closes a
  // cursor CancelCursor marked.
  void SettleCancelledCursor() {
    if (FCursorCancelled) [[unlikely]]
      CloseCancelledCursor();
  }
  // After a fetch failed on a lost link (Fetch), or the link was lost under
  // a cursor the end of a transaction closed, raises the loss: the result
  // was cut, and neither its rows nor its results have an end to find.
  void CheckCursorLink();
  TODBCConnection& Connection() const;
  // Takes new SQL text; any failure here is a refusal of the text (42000).
  void SetSQL(const WideString& text);
  bool NeedToPrepare() const { return FNeedToPrepare; }
  void SetNeedToPrepare(bool value) { FNeedToPrepare = value; }
  // SQLPrepare: the text stays prepared, and describes its result also after
  // its cursor closes, until another text is set.
  void KeepPrepared() { FNeedToPrepare = FKeptPrepared = true; }
  // Whether a prepare asked for (SQLPrepare) is done on the server at the
  // first execution; otherwise the statement runs unprepared each time.
  virtual bool AllowToPrepare() { return true; }
  // Prepares the parsed text on the server with the parameters as bound now.
  // A parameter array that goes as native batches is prepared by its batch
  // command instead. False when binding the parameters failed (diagnostics
  // are on the statement).
  bool Prepare();
  // Runs the statement; from ssBoundParams (every value at execution has
  // arrived) it goes on with the parameter row that waited for them.
  void Execute();
  // The execution failed (SQLExecDirect, SQLExecute or SQLParamData answer
  // SQL_ERROR): the statement is back where it was before it, as ODBC's state
  // tables have it, with its text and its prepare but no cursor, so its
  // cursor attributes may change.
  void EndFailedExecution();
  // ---- data at execution ----
  // The next parameter value still to come in pieces: true and the
  // application's token (the row's data pointer) for it, or false, and the
  // statement is ssBoundParams, when every value has arrived.
  bool FindNotSuppliedDataAtExecution(SQLPOINTER& token);
  // A piece for the parameter that SQLParamData named; pieces append.
  void PutDataToFirstNotSuppliedDescriptor(const void* data, SQLLEN length);
  // SQLCancel while values are awaited: back to prepared, nothing runs.
  void CancelNeedData();
  // SQLPutData refused the value: the wait ends as by a cancel, the row
  // awaited is in error and those after it unused.
  void RefusePutData();
  // SQLParamData ends the value that SQLPutData gave: one whose last piece
  // cut a character, a UTF-16 unit or a byte's digits short is refused
  // (22018) and the waiting for data ends; one converted whole is converted
  // now, and its refusal ends the waiting likewise.
  bool EndPutDataText();
  // A statement that returns a result set (now, or once executed).
  bool RowsReturn();
  // An INSERT, UPDATE or DELETE.
  virtual bool RowsProcess() const { return FIsUpdateSQL; }
  void Close();
  // SQLCloseCursor, SQLFreeStmt(SQL_CLOSE): Close, and the rest of the
  // response is read, so a call's output parameters are written. On a link
  // the driver gave up it closes locally (CloseOnLostLink) and succeeds.
  // The cursor is closed whatever the rest held: a server error in it is
  // recorded, and the answer is then true (the call's warning).
  bool CloseCursor();
  // Its response is still arriving on the connection's session, which takes
  // no other request (a commit among them) until it is read or cut.
  virtual bool HoldsSession() const { return false; }
  // SQLCancel during a call on the statement (from another thread): the
  // execution of this call stops, or the fetch (at once when it waits for
  // the server, else at its next block).
  void BreakExec();
  // A general failure (HY000) of a call whose fetch BreakExec stopped is the
  // cancel's HY008.
  TSQLState FailureState(TSQLState state) const override;
  // Leaves the current result closed; true when a further result set follows.
  virtual bool HasNextResult();
  virtual void OpenNext();
  // Messages that came after the last result: one more result, without
  // columns or a row count.
  void OpenMessagesResult();
  // A later result without columns (a count, messages): the prepared text's
  // description does not stand for it.
  void OpenResultWithoutColumns();

  // ---- fetching ----
  // A fetch that waits for the rest of an open result is a call that
  // SQLCancel stops like an execution: it fails with HY008 (08S01 when the
  // server leaves the attention unanswered), and the rest of the result is
  // given up with the cursor, which is closed.
  void Fetch(TFetchOrientation orientation, SQLLEN offset);
  // SQLGetData; `noData` when the column has been wholly returned.
  void GetDataFromField(SQLUSMALLINT fieldNo, SQLSMALLINT cType, SQLPOINTER dataPtr, SQLLEN octetLength,
                        SQLLEN* indicatorPtr, bool& noData);
  // SQLGetData as a column's first call on the row with the target of its
  // last call (a loop over the rows); false when the call needs GetDataFromField.
  bool GetDataAgain(SQLUSMALLINT fieldNo, SQLSMALLINT cType, SQLPOINTER dataPtr, SQLLEN octetLength,
                    SQLLEN* indicatorPtr);
  SQLULEN RowsFetched() const { return FRowsFetched; }
  // The rowset size the last fetch asked for (SQLExtendedFetch's own, or the ARD's).
  SQLULEN RowsetSize() const { return FRowsetSize; }
  // The last fetch returned rows that are still there to read (SQLGetData,
  // SQLSetPos): the cursor is open, and the rowset was not emptied since. A
  // forward-only rowset that met the result's end counts: its rows are the
  // application's until the next fetch.
  bool HasRowset() const {
    return FState == TStatementState::ssFetching || (FState == TStatementState::ssFetched && FRowsFetched > 0);
  }
  SQLULEN FetchErrorCount() const { return FFetchErrorCount; }
  // The last fetch's rowset ended short before a server error, whose records it holds as warnings.
  bool RowsetEndedByFailure() const { return FRowsetEndedByFailure; }
  // The last fetch's row statuses into `out`, one per row of its rowset
  // (SQL_ROW_NOROW past the rows fetched).
  void CopyRowStatuses(SQLUSMALLINT* out) const;
  // SQLExtendedFetch's own status array, which SQLSetPos writes too until the next fetch.
  void KeepExtendedFetchStatuses(SQLUSMALLINT* statuses) { FExtendedFetchStatuses = statuses; }
  // SQL_ATTR_ROW_NUMBER: the current row's number in the result (1-based).
  SQLULEN RowNumber() const;

  // ---- positioned operations (SQLSetPos) ----
  // `operation` on rows [first, end) of the rowset (0-based), row by row
  // (`everyRow`: row 0 asked for them all); a row whose change waits for
  // columns at execution answers SQL_NEED_DATA, and CompleteSetPos writes it
  // and goes on with the rows after it.
  SQLRETURN SetPos(SQLULEN first, SQLULEN end, SQLUSMALLINT operation, bool everyRow);
  SQLRETURN CompleteSetPos() { return RunSetPos(true); }
  // Makes row `position` (0-based) of the rowset current. False, with 24000
  // or HY109, when `operation` cannot act on that row (an add always can).
  bool SetPosition(SQLULEN position, SQLUSMALLINT operation);
  // The current row: its cached values into the bound buffers again.
  void RefreshRecord();
  // The current row's bound values written to its table (`add`: inserted
  // as a new row); with columns at execution the statement waits for them
  // (ssNeedColumnData) first. False when the row's values were refused
  // before anything was sent (its diagnostics given).
  bool ChangeRecord(bool add);
  void DeleteRecord();
  // The next column a positioned update or add awaits: its token (the row's
  // data pointer), or false when none is left (the statement is ssBoundColumns).
  bool FindNeededColumn(SQLPOINTER& token);
  // A piece for that column; pieces append.
  void PutNeededColumnData(const void* data, SQLLEN length);

  // ---- attributes ----
  // The cursor type in use: the application's (SetCursorType) unless the
  // open result is read as another (static, with 01S02). Each execution,
  // and the close of its cursor, goes back to the application's.
  TCursorType CursorType() const { return FCursorType; }
  void SetCursorType(TCursorType value) { FCursorType = FAskedCursorType = value; }
  // SQL_ATTR_CONCURRENCY: read-only, or optimistic: a positioned UPDATE or
  // DELETE finds its row only as it was read (with row versions: by the
  // row-version column where the result holds one, else by its values; with
  // values: by its values).
  SQLULEN Concurrency() const { return FConcurrency; }
  void SetConcurrency(SQLULEN value) { FConcurrency = value; }
  bool RetrieveData() const { return FRetrieveData; }
  void SetRetrieveData(bool value) { FRetrieveData = value; }
  bool MetadataID() const { return FMetadataID; }
  void SetMetadataID(bool value) { FMetadataID = value; }
  // The cursor name SQLSetCursorName gave; until then one of the driver's
  // own, made on first asking ("SQL_CUR" and the handle's address, so no two
  // live statements share it).
  const WideString& CursorName();
  void SetCursorName(WideString name) { FCursorName = std::move(name); }
  // SQL_ATTR_NOSCAN: the text goes to the server without its escape clauses rewritten.
  bool NoScan() const { return FNoScan; }
  void SetNoScan(bool value) { FNoScan = value; }
  virtual uint32_t Timeout();
  virtual void SetTimeout(uint32_t seconds);
  int32_t ParamCount();
  // SQLDescribeParam's view of marker `index` (0-based): the type the server
  // describes for it. Where the server cannot tell, IPD record `ipd`
  // answers: its type when the application gave one, else SQL_WVARCHAR. A
  // record without a type takes the description; one with a type keeps it
  // (the server's goes into `described`, which is then the answer).
  const TIPDesc& DescribeParam(int index, TIPDesc& ipd, TIPDesc& described);

  // ---- descriptors ----
  TODBCDescriptors& ARDs() const { return *FCurrARDs; }
  TODBCDescriptors& APDs() const { return *FCurrAPDs; }
  TODBCDescriptors& IRDs() const { return *FOrigIRDs; }
  TODBCDescriptors& IPDs() const { return *FOrigIPDs; }
  TODBCDescriptors& OrigARDs() const { return *FOrigARDs; }
  TODBCDescriptors& OrigAPDs() const { return *FOrigAPDs; }
  // None restores the implicit descriptor.
  void SetARDs(TODBCDescriptors* value);
  void SetAPDs(TODBCDescriptors* value);

  TKdRecordSet& RecordSet() const { return *FRecordSet; }

  // ---- results of the catalog functions ----
  // Closes an open result and drops a prepared text: the statement is inactive.
  void CheckInactive();
  // Runs `sql` (a catalog procedure call) as the statement's result; with
  // `wholeResult` every row is read at once, so RewriteRows can change them.
  void ExecuteCatalogQuery(const WideString& sql, bool wholeResult);
  // The result is built in memory: CreateField defines its columns,
  // AppendVirtualRow adds its rows and FinishResult opens it.
  bool IsVirtualRecordset() const { return FVirtualRecordset; }
  void BeginVirtualResult();
  void CreateField(WideStringView name, uint16_t dataType, uint16_t length, uint16_t subDataType = 0);
  // One value per column; an empty or null Variant is NULL.
  void AppendVirtualRow(const std::vector<Variant>& values);
  // Described and positioned before the first row; the cursor is open.
  void FinishResult();
  // Result column `index` (from 0) of the open result gets a new name; the
  // columns from `visible` on are hidden from the application.
  void RenameResultColumn(int index, WideStringView name);
  void LimitResultColumns(int visible);
  // Every row of a result executed whole, in place.
  void RewriteRows(const std::function<void(uint8_t* recBuf)>& rewrite);

  // ---- filters of catalog queries (ODBCStatementFilters.cpp) ----
  // Appends `condition` to `whereClause`, after " AND " when it holds one already.
  static void AddWhere(WideString& whereClause, WideStringView condition);
  // Appends the comparison of column `name` with `value` (trimmed, as a
  // string literal): `name` = value, or `name` LIKE value and the dialect's
  // escape clause. The value is a name: normalised by the dialect (its quotes
  // taken off) when NormalizeFilterNames holds; with SQL_ATTR_METADATA_ID on
  // it is an identifier compared without case, as "UPPER(" name ") = "
  // and the value upper-cased, never as a pattern.
  void AddWhere(WideString& whereClause, WideStringView name, WideStringView value, TCompareOperator op);
  // A list such as SQLTablesW's table types as a list of string literals:
  // "'TABLE', VIEW" gives "'TABLE','VIEW'". The list is trimmed, its quotes
  // dropped, a blank after a blank, quote or comma dropped; empty stays empty.
  static WideString ParseAndQuoteStr(WideStringView list);

 protected:
  explicit TODBCStatement(TODBCConnection* owner);
  // A cancel of an earlier call no longer applies.
  void BeginCall() noexcept override;
  // The record set the statement runs, and its implicit descriptors.
  void Init(std::unique_ptr<TKdRecordSet> recordSet);
  // What follows the value of a LIKE filter (an ESCAPE clause); none here.
  virtual WideString GetLikeEscapeClause() const { return {}; }
  // Whether a filter's value is normalised as a name of the dialect first.
  virtual bool NormalizeFilterNames() const { return true; }

  // The last execution ended at a cancel (SQLCancel from another thread).
  // How the last execution ended early: HY008 at a cancel (SQLCancel from
  // another thread), HYT00 at the query time-out, success when it did not.
  // `batch`: the execution was a native batch of a parameter array.
  virtual TSQLState CancelledState(bool batch);
  // Called while a failure of a request made for the statement is handled:
  // whether a lost link, or the time-out's or a cancel's closing of it, cut
  // the request short (rather than the server refusing it).
  virtual bool RequestCutShort() const { return false; }
  // A batch's row counts are results of their own: the next one becomes the
  // current result (FRowsProcessed) unless a result set comes first; false
  // when none waits.
  virtual bool TakeCountResult() { return false; }
  // Results of the last execution not reached yet (counts, a result set
  // behind them) go, with the rest of the response, so the session is free.
  virtual void DropPendingResults() {}
  // The statement's own part of a close, which needs nothing of the server.
  void ForgetCursor();
  // On a link the driver gave up, nothing more comes for the cursor and
  // nothing may go: the statement closes without the server, what the record
  // set meets on the way dropped (the next request tells the loss, with its
  // first reason). False, and nothing done, while the link holds.
  bool CloseOnLostLink();
  // SettleCancelledCursor's close: the rest of the result is given up as a
  // cancelled fetch gives it up.
  void CloseCancelledCursor();
  // Record-set settings after creation.
  virtual void InitRecordSetProps();
  // The dialect's update-SQL generator over a TRecordSetGeneratorService,
  // and a record set of its kind for reading written rows back.
  // None here: positioned changes are refused.
  virtual std::unique_ptr<TRwSQLGenerator> CreateSQLGenerator();
  virtual std::unique_ptr<TKdRecordSet> CreateReaderRecordSet();
  // Just before the record set is prepared.
  virtual void BeforePrepare() {}
  void ExecuteAndOpen();
  // SQLRowCount's value from the command's count of the current result.
  void TakeRowsAffected();
  // ---- keyset-driven and dynamic cursors (ODBCStatementCursors.cpp) ----
  // A SELECT under a keyset-driven or dynamic cursor opens in smart fetch:
  // the keys of every row at open, full rows by key as they are read (a
  // dynamic cursor reads its rows again at every fetch). True when it
  // opened so; false when the statement opens as usual: not such a cursor,
  // or a query outside the shape read by key or without a usable key, which
  // then becomes static (01S02).
  bool OpenSmartFetchCursor();
  // Under a keyset-driven or dynamic cursor, the result about to open is
  // read whole, as a static cursor's, with 01S02.
  void OpenStaticInstead();
  bool SmartFetchCursor() const {
    return FCursorType == TCursorType::ctKeysetDriven || FCursorType == TCursorType::ctDynamic;
  }
  // The dialect's update-SQL generator (made on first use), or none.
  TRwSQLGenerator* SQLGenerator();
  void DescribeIRD();
  // The fields of a result built in memory laid out and the set opened.
  void OpenVirtualResult();
  // A result built in memory is gone: the fields come from the server again.
  void EndVirtualResult();
  void ResetFetchState();
  void ApplyCursorType();
  // The number of the first row of the next rowset (1-based), 0 or past the
  // end when there is none; `straddles` when it is the first rowset because
  // the one asked for began before the first row.
  int64_t RowsetStart(TFetchOrientation orientation, SQLLEN offset, SQLULEN rowsetSize, bool& straddles) const;
  void FetchRowset(TFetchOrientation orientation, SQLLEN offset);
  // A row of the rowset whose value was refused (the exception being
  // handled): its record and status SQL_ROW_ERROR; true for the first row.
  [[gnu::cold]] bool RecordRefusedRow(SQLULEN row);
  // The converter and transfer plan of each bound column (FColumnTransfers),
  // kept while the binding and the result stay (TColumnPlanKey).
  bool PrepareColumnConverters();
  // What a bound column's value converts to (`target`) and the converter
  // that does it (none when it is taken as stored); false when refused (recorded).
  bool PrepareColumnConverter(const TAppDesc& app, const TIRDesc& ird, TAppTarget& target,
                              TOnDemandConverter*& converter);
  // `app`'s target for a value of `field` (TAppDesc::TargetFor); false, HY021 recorded, when there is none.
  bool AppTargetOf(const TAppDesc& app, const TFieldDesc& field, TAppTarget& target);
  // A new result or other ARD: every bound column is planned again.
  void ReplanBoundColumns();
  // The current record's row was deleted (through this cursor, or by
  // others as a keyset-driven cursor finds when it reads the row again).
  bool RowGone() const;
  // One row of the rowset into the bound buffers; its row status.
  SQLUSMALLINT TransferRow(uint8_t* recBuf, SQLULEN row);
  // A forward-only cursor's next row, row `row` of the rowset: read into
  // `recBuf` from the cache, or the record set's own record when read past
  // it; for FKeepRowsetRows, into a record of the row's own. None at the end.
  uint8_t* NextForwardRow(uint8_t* recBuf, SQLULEN row);
  // Hands the bound columns a forward-only result may write itself to the
  // record set (fixed-size values as stored, UTF-16 text that fits); true
  // when it takes any. FRecordColumns then lists the columns left to move.
  bool PlanOuterColumns();
  // A forward-only row with the record set's columns written at `row`; the
  // others move from its record here. The first row of a rowset is kept whole
  // for SQLGetData, and for FKeepRowsetRows every row in a record of its own. None at the end.
  uint8_t* NextOuterRow(SQLULEN row, bool& reported);
  uint8_t* NextKeptOuterRow(SQLULEN row, bool& reported);
  // A forward-only rowset of more than one row keeps each row whole until the
  // next fetch (FRowsetRecords), for SQLGetData after SQLSetPos, when some
  // column is left to SQLGetData (every column, with SQL_RD_OFF).
  bool KeepsRowsetRows() const;
  // Row `record` of a kept rowset (none at the end), the first one the current row too.
  void KeepRowsetRow(uint8_t* record, bool first);
  // The statement's own record for row `row` of a kept rowset read from the cache.
  uint8_t* OwnRowRecord(SQLULEN row);
  // SQLSetPos on a forward-only cursor: the values of row `position` of the
  // rowset become the current row's, when they were kept.
  void PositionInRowset(SQLULEN position);
  // The current row (the rowset's first) stays for SQLGetData: its values are
  // the record set's until the next fetch.
  void KeepCurrentRow(const uint8_t* record);
  SQLUSMALLINT TransferOuterRow(uint8_t* recBuf, SQLULEN row, bool reported);
  // Some column is bound (as PrepareColumnConverters found).
  bool AnyColumnBound() const { return FAnyColumnBound; }
  // A forward-only row of a rowset of one with nothing bound, held by the
  // record set: SQLGetData decodes or writes each cell as it is asked for.
  // None at the end.
  uint8_t* NextHeldRow();
  // A fetch's rowset: StartRowset forgets the last one, CountRow adds each
  // row's status, EndRowset makes the first row current (unless it was
  // refused) and reports the statuses and the count where the application asked.
  void StartRowset(SQLULEN size);
  void CountRow(SQLUSMALLINT status);
  void EndRowset(bool firstRefused = false);
  // The rowset ends short of its size before a server error the next fetch
  // raises: the error's records, as this fetch's warning (RowsetEndedByFailure).
  void WarnOfFailureAhead();
  // A scrollable cursor's rowset (`size` rows from `start`) reaches past the
  // last row of a result that a server error ended: the error is told, as
  // the rowset's warning when it holds rows, else as the fetch's failure.
  void TellEndingFailure(int64_t start, SQLULEN size);
  // ---- parameters ----
  // One command parameter per "?" marker of the text (markers in strings
  // and comments do not count); the IPD grows to as many records.
  void ScanParamMarkers();
  // A record without a type becomes SQL_WVARCHAR.
  void CheckParamDesc(TIPDesc& ipd);
  // The records SQLDescribeParam typed lose that type (see FDescribedIPDs).
  void ForgetDescribedParams();
  // The type the server describes for marker `index` (0-based) into a
  // record without one; nothing when it cannot tell.
  virtual void DescribeParamByServer(int /*index*/, TIPDesc& /*ipd*/) {}
  // A new text: what the server described of the last one no longer holds.
  virtual void ForgetServerParams() {}
  // The command parameters from the APD and IPD records, each with `rows`
  // values (a native batch) or one.
  bool BindParams(SQLULEN rows);
  // `valueType`: the type the value is converted into (ParamValueType).
  void SetupCommandParam(TParamDesc& param, TIPDesc& ipd, uint16_t valueType, SQLULEN rows);
  // Every row of the parameter array: as one native batch when it can, else
  // row by row (rows marked ignored are skipped).
  void ExecuteParams();
  // The array may go to the command whole: an INSERT, UPDATE or DELETE with
  // input parameters only and no row marked ignored.
  bool CanRunNativeBatch(SQLULEN rows);
  void ExecuteNativeBatch(SQLULEN rows);
  void ExecuteRowByRow(SQLULEN rows);
  // Runs the first `rows` rows of the array of `arrayRows` as batches of the
  // command; with fewer, the row after them was refused and stopped the array.
  void RunBatch(SQLULEN rows, SQLULEN arrayRows);
  void SetRowsProcessed(SQLULEN rows);
  // The array ends at `row` (of `rows`), whose status is set: it counts as
  // processed, and the rows after it, never reached, are unused.
  void StopArrayAt(SQLULEN row, SQLULEN rows);
  void SetParamStatus(SQLULEN row, SQLUSMALLINT status);
  // The row's input values into the command parameters; `needData` is set
  // when one of them comes at execution (left for SQLPutData).
  bool PutParams(SQLULEN row, bool& needData);
  // `piece`: a part of the value given by SQLPutData, which more parts may follow.
  bool PutParamData(int index, const void* data, SQLLEN length, SQLULEN row, bool piece = false);
  // One piece of an input value on its way into the parameter's buffer.
  struct TParamPiece {
    const void* Data;
    SQLLEN Length;
    uint16_t AppType;
    int64_t Units = 0;  // characters or bytes; -1: up to a terminating zero
    Bytes DigitBytes{};  // hexadecimal text made bytes
    std::string Joined{};
    std::u16string Aligned{};
    int64_t SourceUnits() const;
  };
  // The piece of a parameter's value, or of a column's (`column`) for
  // SQLSetPos, numbered `number`, going into `type`, as its units of the
  // application type: hexadecimal text made bytes, 8-bit text checked, wide
  // text aligned, what the piece before cut short joined to it.
  bool TakeParamPiece(TParamPiece& piece, uint16_t type, bool more, SQLLEN rowNo, int32_t number, bool column);
  bool DecodeHexPiece(TParamPiece& piece, bool more, SQLLEN rowNo, int32_t number);
  // What the last piece left for the next to complete (TPutDataInfo::Held).
  enum class THeldTail : uint8_t { htCharacter, htUnit, htDigit };
  // Joins the bytes the piece before held back to this piece's and holds
  // back those after its last whole group of `group` bytes (an odd byte of
  // UTF-16 text, a byte's first hexadecimal digit) for the next piece, into
  // `piece.Joined`. False when a value given at once (`more` false) ends
  // inside a group.
  bool JoinPieceTail(TParamPiece& piece, size_t group, THeldTail kind, bool more);
  // The most the value may hold, in the units of the parameter's type.
  static int64_t ParamCapacity(const TIPDesc& ipd, uint16_t type, const TParamPiece& piece, int64_t offset);
  // Converts the piece into the buffer; `writable` is the length it may fill.
  bool ConvertParamPiece(int index, SQLLEN rowNo, const TParamPiece& piece, int64_t capacity, int64_t& writable);
  // Text or bytes of the parameter's own type appended as they are.
  bool AppendParamPiece(int index, SQLLEN rowNo, const TParamPiece& piece, int64_t capacity);
  void StoreParamValue(int index, SQLULEN row, const Variant& value);
  // Text given as SQL_C_CHAR (`data`, `length`), checked against the
  // application's character set and joined to a character the previous
  // piece cut short; a character this piece cuts short is held for the next.
  // On return `data` and `length` give the whole characters, kept in
  // `joined`. False, with 22018 for the parameter (or `column`) `number`,
  // for text that is not valid in the character set.
  bool TakeAppText(const void*& data, SQLLEN& length, bool piece, SQLLEN rowNo, int32_t number, bool column,
                   std::string& joined);
  // The value of parameter `index` in `row` has arrived (or begun to).
  std::vector<bool>::reference Supplied(int index, SQLULEN row);
  // Writes the output and return values of `row`; nothing while a result is
  // open, as they arrive behind the results.
  bool GetOutputParams(SQLULEN row);
  // Output value `value` of parameter `i` (not null) into the application's buffer of `row`.
  bool WriteOutputValue(int i, const Variant& value, SQLULEN row);
  // After the last result of a single execution (not a parameter array):
  // its output and return values, which the response carries at its end.
  void WriteLastOutputParams();
  void SetParamStatus(SQLULEN row);
  static bool IsNumericCTypeOf(SQLSMALLINT cType);
  // A time of day read as a C time stamp lies on the local date of the call.
  static SQL_DATE_STRUCT LocalToday();
  // Sets the date fields of the SQL_TIMESTAMP_STRUCT at `dest` (not necessarily aligned).
  static void PutDate(void* dest, const SQL_DATE_STRUCT& date);
  // Whether the SQL_TIMESTAMP_STRUCT at `stamp` lies on day zero (1899-12-30),
  // where a time of day without a date is placed.
  static bool IsDayZero(const void* stamp);

  // ---- positioned operations ----
  // `completing`: the current row's change has all its columns: write it first.
  SQLRETURN RunSetPos(bool completing);
  // The rows of the rowset an operation acts on: its own, or every row for row 0.
  bool RowIgnored(SQLULEN row) const;
  void SetRowStatus(SQLULEN row, SQLUSMALLINT status);
  // `status` into the application's status arrays only (the rowset's own stays).
  void TellRowStatus(SQLULEN row, SQLUSMALLINT status);
  // The writer of positioned changes (made on first use).
  TRecordWriter& UpdateWriter();
  // Starts an update or add of the current row in FNewRecBuf; false when it
  // failed or waits for columns at execution.
  bool BeginRowChange(bool add);
  void FinishRowChange();
  void AbandonRowChange();
  // The bound values of row FCurRecNo into FNewRecBuf.
  bool PutBoundColumns();
  // Whether the application gives the value of `field` (or of a copy of its column) in the change.
  bool FieldGiven(const TFieldDesc& field) const;
  const TFieldDesc& ColumnField(size_t column) const;  // of IRD column `column` (0-based)
  // A column the result holds more than once: the copies the application
  // gives must agree, the others take their value (the copies of a large
  // value are not compared).
  void ReconcileCopies(uint8_t* rec);
  bool PutColumnData(int32_t column, const void* data, SQLLEN length, bool piece = false);
  // Row FCurRecNo's value of IRD column `column` in `app`'s bound array, a
  // stride a row as the fetch steps (for SQL_C_DEFAULT, by the C type the
  // column's type gives); null when no value is bound or no C type fits
  // (PutColumnData then refuses it).
  SQLPOINTER BoundRowValue(const TAppDesc& app, SQLSMALLINT column) const;

  // How a column's value reaches its application buffer, worked out once for
  // a fetch (or an SQLGetData call): row 0's addresses with the bind offset
  // applied, the strides, where the null flag lies, and what the converter needs.
  struct TColumnTransfer {
    const TFieldDesc* Field = nullptr;
    TOnDemandConverter* Converter = nullptr;
    uint8_t* Data = nullptr;  // none: the column is not bound
    SQLLEN DataStride = 0;
    SQLLEN* Indicator = nullptr;
    SQLLEN* Length = nullptr;
    SQLLEN LengthStride = 0;
    size_t NullByte = 0;
    bool PlainNull = false;  // the null byte alone tells null (not a large value, not a child)
    size_t CopySize = 0;     // a fixed-size value copied as stored, without converter
    bool WideCopy = false;   // UTF-16 text copied as stored: no line ends to convert, no blanks to trim
    // 8-bit text into 8-bit text or UTF-16, no line ends to convert, no blanks
    // to trim: the record set may decode it from the packet into the buffer
    // (owCodePageText, DestLen characters) instead of the record holding it.
    bool CodePageText = false;
    uint16_t AppType = 0;
    bool DefaultType = false;
    bool IntervalSeconds = false;
    SQLSMALLINT Precision = 0;
    // For the converter: source length, destination length and scale, the text pattern.
    int64_t SourceLen = 0;
    SQLLEN DestLen = 0;
    SQLSMALLINT DestScale = 0;
    WideStringView Format;
    SQLLEN FixedWritten = 0;  // the length a value of fixed size reports
    // Text converted whole and then cut in the C type's form: read in parts
    // (SQLGetData), text that may not fit; bound, text the converter would
    // cut by its stored units (UTF-16, large text of the other width).
    bool WholeText = false;
    // Bytes read as text: the converter reads the bytes, which go as
    // hexadecimal digits (whole text).
    bool HexText = false;
    // Bytes of a value of fixed size: a buffer too short for them is out of
    // range (22003), not a part of them (01004), which no next part would follow.
    bool WholeImage = false;
    // A time of day read as a time stamp: copied as stored (its fraction
    // kept), its date fields then set to `Today`, the local date of the call.
    bool TodaysDate = false;
    // A variant's time stamp on day zero (a time of day it held) gets `Today` too.
    bool DayZeroIsToday = false;
    SQL_DATE_STRUCT Today{};
  };
  // How a fetch's rows reach the application, chosen once per fetch:
  // - rdOuter: a forward-only result read past the cache with columns bound;
  //   the record set writes the cells it can from the packet straight into
  //   their buffers (OuterWriteOf), the rest go through the record. 8-bit text
  //   is among the first when its code page is single-byte or UTF-8: it is
  //   decoded once, from the column's page into the buffer's text (8-bit in
  //   the application's page, or UTF-16), which is all the record path did
  //   with it at twice the copies; text of a multi-byte page, a fixed-length
  //   column whose blanks are trimmed, or line ends to convert keep the record
  //   path, whose conversion knows them.
  // - rdHeld: the same result with nothing bound, one row at a time (the
  //   SQLGetData loop): the row stays as it came and each cell is decoded
  //   when it is asked for (8-bit text as above, when it fits).
  // - rdRecord: every row through the record (the cache, scrollable cursors,
  //   SQL_ATTR_RETRIEVE_DATA off).
  enum class TRowDelivery : uint8_t { rdOuter, rdHeld, rdRecord };
  TRowDelivery PlanRowDelivery(SQLULEN size);
  // `inParts`: SQLGetData's plan, whose text may be read in several parts.
  TColumnTransfer PlanColumnTransfer(const TAppDesc& app, const TIRDesc& ird, const TAppTarget& target,
                                     TOnDemandConverter* converter, bool inParts = false);
  // How the record set could write a cell for `plan` itself (owRecord: it cannot).
  static TOuterWrite OuterWriteOf(const TColumnTransfer& plan);
  // `returned`: the length reported; `placed`: the units the buffer took
  // (less than its room when 8-bit text is cut before a character).
  // `wholeText`: SQLGetData's converted text of the cell (plan.WholeText),
  // made at the first part; `sourceOffset` then counts its bytes. Parts fill
  // the buffer; a value transferred once is cut on a whole character.
  TSQLState TransferColumnValue(const TColumnTransfer& plan, SQLULEN row, uint8_t* recBuf, int32_t column,
                                int64_t sourceOffset, SQLLEN* returned, SQLLEN* placed = nullptr,
                                std::string* wholeText = nullptr);
  TConvertInfo CellConvertInfo(const TColumnTransfer& plan, uint8_t* recBuf, void* dest, SQLLEN destLen,
                               int64_t sourceOffset);
  // The cell's whole text in the C type's form (ANSI bytes or UTF-16) by the plan's converter.
  TConvertStatus ConvertWholeText(const TColumnTransfer& plan, uint8_t* recBuf, std::string& text);
  // The bytes of the cell as two upper-case hexadecimal digits each, in the C type's form.
  TConvertStatus ConvertBytesToHex(const TColumnTransfer& plan, uint8_t* recBuf, std::string& text);
  // `count` bytes as hexadecimal digits, 8-bit or UTF-16 (as bytes), without a terminator.
  static std::string HexText(const uint8_t* bytes, size_t count, bool wide);
  // Text of hexadecimal digit pairs (either case; `units` characters, or up
  // to its zero for -1) as the bytes they stand for; false for another
  // character or an odd count of digits.
  static bool HexTextToBytes(const void* text, int64_t units, bool wide, Bytes& bytes);
  // Whether a value of `type` (a byte type) is given as text of type `appType`: its hexadecimal digits.
  static bool IsHexText(uint16_t type, uint16_t appType);

  TStatementState FState = TStatementState::ssInactive;
  bool FCursorStopped = false;
  // Set by CancelCursor, cleared by the next call (both under the call lock).
  bool FCursorCancelled = false;
  // A fetch failed on a lost link (Fetch), or a cursor closed on one
  // (KeepClosedCursor): until the statement closes or runs again,
  // CheckCursorLink fails every fetch and SQLMoreResults with the loss.
  bool FCursorLinkLost = false;
  // BreakExec asked the command to stop: the next call's start clears the request.
  std::atomic<bool> FBreakAsked{false};
  TCursorType FCursorType = TCursorType::ctForwardOnly;
  TCursorType FAskedCursorType = TCursorType::ctForwardOnly;
  SQLLEN FRowsProcessed = -1;
  SQLULEN FConcurrency = SQL_CONCUR_READ_ONLY;
  bool FNeedToPrepare = false;
  bool FKeptPrepared = false;
  bool FMetadataID = false;
  WideString FCursorName;
  bool FRetrieveData = true;
  bool FNoScan = false;
  bool FVirtualRecordset = false;
  bool FIsSelectSQL = false;
  bool FIsUpdateSQL = false;
  // The parameter array goes to the command whole (one value per row in each parameter).
  bool FNativeBatch = false;

  std::unique_ptr<TKdRecordSet> FRecordSet;
  TODBCDescriptors* FOrigARDs = nullptr;
  TODBCDescriptors* FOrigAPDs = nullptr;
  TODBCDescriptors* FOrigIRDs = nullptr;
  TODBCDescriptors* FOrigIPDs = nullptr;
  TODBCDescriptors* FCurrARDs = nullptr;
  TODBCDescriptors* FCurrAPDs = nullptr;

 private:
  // The rowset: the current row's copy, where the rowset starts (1-based record number).
  uint8_t* FRecBuf = nullptr;
  int64_t FRowsetStart = 0;
  bool FHasCurrentRow = false;
  SQLULEN FRowsFetched = 0;
  SQLULEN FFetchErrorCount = 0;
  bool FRowsetEndedByFailure = false;  // WarnOfFailureAhead
  std::vector<SQLUSMALLINT> FRowStatuses;  // one per row fetched, not per row asked for
  SQLUSMALLINT* FExtendedFetchStatuses = nullptr;  // KeepExtendedFetchStatuses
  // A forward-only rowset's rows kept whole (KeepsRowsetRows): each row's
  // record (null for a refused row), the record set's or FOwnRowRecords'.
  std::vector<uint8_t*> FRowsetRecords;
  bool FKeepRowsetRows = false;  // this fetch's rowset is kept so (KeepsRowsetRows)
  std::vector<TRecBufPtr> FOwnRowRecords;  // laid out for the result's fields
  SQLULEN FRowsetSize = 0;
  std::vector<TColumnTransfer> FColumnTransfers;  // of the bound columns, made by PrepareColumnConverters
  // What FColumnTransfers was made from besides the connection's settings:
  // the ARD and its records, the header fields that move the buffers (the
  // bind offset's value too, which the application may change between
  // fetches without a call), the IRD's records (the result's columns).
  struct TColumnPlanKey {
    const TODBCDescriptors* Ard = nullptr;
    uint64_t ArdVersion = 0, IrdVersion = 0;
    SQLLEN BindType = 0;
    const SQLLEN* BindOffsetPtr = nullptr;
    SQLLEN BindOffset = 0;
    SQLULEN ArraySize = 0;
    bool operator==(const TColumnPlanKey&) const = default;
  };
  TColumnPlanKey ColumnPlanKey() const;
  std::optional<TColumnPlanKey> FColumnPlanKey;  // none while there is no plan to keep
  bool FPlanHasToday = false;                    // some plan writes today's date (renewed at every fetch)
  bool FOuterPlanned = false;                    // FOuterRequest was made from FColumnTransfers as they are
  std::vector<size_t> FRecordColumns;             // of FColumnTransfers: those a direct fetch moves from the record
  bool FAnyColumnBound = false;                   // some of FColumnTransfers has a buffer
  std::vector<TOuterColumn> FOuterRequest;        // the bound columns as last handed to the record set
  bool FOuterWritesAny = false;                   // the record set writes some of them itself
  // The current row when the record set holds it (NextHeldRow), else null;
  // per IRD column (sized when the result is described) the row
  // (FHeldGeneration) whose cell was decoded into it.
  uint8_t* FHeldRecord = nullptr;
  std::vector<uint32_t> FHeldDecoded;
  uint32_t FHeldGeneration = 0;
  // IPD records (1-based) whose type only SQLDescribeParam gave: they are
  // untyped again for the next text unless the application bound them.
  std::vector<SQLSMALLINT> FDescribedIPDs;
  // Per parameter, for this execution: what the application's buffer holds
  // (the APD record's C type, or for SQL_C_DEFAULT the one the IPD's SQL type
  // has now) and the converter between it and the IPD's type (none for equal types).
  struct TParamPlan {
    TAppTarget Target;
    TOnDemandConverter* Converter = nullptr;
    uint16_t ValueType = 0;  // what the value is converted into (ParamValueType)
  };
  // Time-stamp text that ends with an offset makes its parameter a
  // datetimeoffset for this execution, whatever size it states: the bound
  // rows are looked at before any is put (BoundTextNamesOffset), a value at
  // execution when it comes (TakeOffsetOfText; not in a native batch, whose
  // earlier rows went as time stamps).
  bool TakesOffsetFromText(int index) const;
  bool BoundTextNamesOffset(int index, SQLULEN rows);
  void TakeOffsetOfText(int index, const TParamPiece& piece);
  std::vector<TParamPlan> FParamPlans;
  // The parameter array's row being put or run (row by row), or awaited (a native batch).
  SQLULEN FCurIteration = 0;
  // Rows of a native batch whose values are ready; rows affected summed over a row-by-row run.
  SQLULEN FBatchRows = 0;
  SQLLEN FArrayRowsAffected = -1;
  // Per parameter and row of this execution: its value has arrived. Sized
  // when the execution begins, for the array size then in force.
  std::vector<bool> FSupplied;
  // The parameter (0-based) that SQLPutData fills, or -1.
  int32_t FFirstNotSuppliedDescNo = -1;
  struct TPutDataInfo {
    int32_t DescNo = -1;
    int64_t DataOffset = 0;  // characters or bytes stored so far
    int32_t Pieces = 0;
    // What the last piece cut short, awaiting the next: the start of an 8-bit
    // character, the odd byte of UTF-16 text, or a byte's first hexadecimal digit.
    std::string Held{};
    THeldTail HeldTail = THeldTail::htCharacter;
    // Held is instead the value of a parameter converted whole (a number, a
    // date, a GUID), given by SQLPutData and converted when SQLParamData ends it.
    bool HoldsWhole = false;
  } FPutDataInfo;

  // Positioned operations: the current row of the rowset (0-based), the
  // record being changed, and the kind of change waiting for its columns.
  SQLULEN FCurRecNo = 0;
  struct TSetPosRun {
    SQLULEN First = 0, Next = 0, End = 0, Failed = 0;
    SQLUSMALLINT Operation = SQL_POSITION;
    bool EveryRow = false;
  } FSetPosRun;
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> FNewRecBuf{nullptr, nullptr};
  bool FEditing = false;  // FNewRecBuf is an edit of the cached row (not an add)
  // Per IRD column (0-based): the column still awaits its value at execution;
  // the application gives the column's value (bound, not ignored).
  std::vector<bool> FNeedColumn;
  std::vector<bool> FGivenColumn;
  // The result's columns that are one table column, found at the cursor's first change.
  TColumnCopies FColumnCopies;
  std::unique_ptr<TRwSQLGenerator> FSQLGenerator;
  std::unique_ptr<TRecordWriter> FUpdateWriter;

  struct TGetDataInfo {
    int32_t FieldNo = 0;
    int64_t DataOffset = 0;
    bool IsReturned = false;
    std::string WholeText;  // of a plan.WholeText cell, read in pieces
  } FGetDataInfo;
  // SQLGetData's target, a record of a descriptor of its own: its changes
  // (one per call with another target) move no count a bound plan is kept by.
  TODBCDescriptors* FGetDataARDs = nullptr;
  std::unique_ptr<TAppDesc> FTmpAppDesc;
  // That record, made when first needed.
  TAppDesc& GetDataTarget();
  // SQLGetData's last target description per column and what it gave; cleared with the IRD.
  struct TGetDataPlan {
    bool Valid = false;
    SQLSMALLINT RequestType = 0;  // the C type as the call named it
    bool ReadsArd = false;        // the type, precision or scale came from the column's ARD record
    // The type takes its precision and scale from the column's ARD record
    // once there is one: a plan made without it stands only while there is none.
    bool WantsArd = false;
    SQLSMALLINT Type = 0;         // the C type resolved
    SQLLEN OctetLength = 0;
    SQLSMALLINT Precision = 0;
    SQLSMALLINT Scale = 0;
    SQLLEN DefLength = 0;
    TColumnTransfer Plan;  // its addresses are set by each call
    uint8_t HeldRawSize = 0;  // owAsStored: a held cell of this size is copied as it came
    // The record set's write of a held cell; Write tells how it reaches the
    // target without the record (owRecord: through it). Its addresses are set by each call.
    TOuterColumn HeldColumn{};
  };
  std::vector<TGetDataPlan> FGetDataPlans;
  // Whether `plan`, the last of column `fieldNo`, serves a call with this
  // target description as it stands: what it was made from has not changed.
  bool GetDataPlanStands(const TGetDataPlan& plan, SQLUSMALLINT fieldNo, SQLSMALLINT cType, SQLLEN octetLength) const {
    return plan.Valid && plan.RequestType == cType && plan.OctetLength == octetLength && !plan.ReadsArd &&
           !(plan.WantsArd && fieldNo <= SQLUSMALLINT(FCurrARDs->Count()));
  }
  // The plan of SQLGetData's target on column `fieldNo`, made anew unless the
  // one cached has the same description; null when the target is refused.
  TGetDataPlan* PlanGetData(SQLUSMALLINT fieldNo, SQLSMALLINT cType, SQLPOINTER dataPtr, SQLLEN octetLength);
  // How SQLGetData's target of `plan` takes a held cell without the record.
  TOuterWrite HeldWriteOf(const TColumnTransfer& plan, char& separator);
  // The held write of `cached` (HeldRawSize, HeldColumn).
  void PlanHeldWrite(TGetDataPlan& cached, const TFieldDesc& field);
  // SQLGetData on column `fieldNo` by its plan once the call's checks are passed:
  // a held cell not decoded yet is written from where it lies (true), or
  // decoded once into the held record; TransferCell takes it from the record.
  bool TakeHeldCell(TGetDataPlan& plan, SQLUSMALLINT fieldNo, SQLPOINTER dataPtr, SQLLEN* indicatorPtr);
  void DecodeHeldCell(const TGetDataPlan& plan, SQLUSMALLINT fieldNo);
  void TransferCell(TGetDataPlan& cached, SQLUSMALLINT fieldNo, SQLPOINTER dataPtr, SQLLEN* indicatorPtr);
  // SQLGetData with no current row's values: 24000, or HY109 naming the
  // rowset's row SQLSetPos placed a forward-only cursor on.
  void RefuseRowWithoutValues();
  // SQLGetData of a held cell written from where it lies (plan.HeldColumn.Write);
  // false when it was not (text that does not fit): nothing was written.
  bool GetHeldCell(TGetDataPlan& plan, SQLUSMALLINT fieldNo, SQLPOINTER dataPtr, SQLLEN* indicatorPtr);
};

// The SQLSTATE of a conversion status, as an ordinal of TConvertStatus; none for success.
TSQLState ConvertStatusState(uint8_t status);

// An integer or a float of a held row is copied as it came; text and
// decimals the record set writes.
[[gnu::always_inline]] inline bool TODBCStatement::TakeHeldCell(TGetDataPlan& plan, SQLUSMALLINT fieldNo,
                                                               SQLPOINTER dataPtr, SQLLEN* indicatorPtr) {
  if (!FHeldRecord || FHeldDecoded[fieldNo - 1] == FHeldGeneration) return false;
  if (plan.HeldRawSize != 0) {
    const THeldCellView cell = FRecordSet->HeldCellAt(plan.Plan.Field->ActualFieldNo);
    if (!cell.IsNull && cell.Size == plan.HeldRawSize) {
      CopyShortBytes(static_cast<uint8_t*>(dataPtr), cell.Data, cell.Size);
      if (indicatorPtr) StoreLength(indicatorPtr, plan.Plan.FixedWritten);
      FGetDataInfo.IsReturned = true;
      return true;
    }
  }
  if (plan.HeldColumn.Write != TOuterWrite::owRecord && GetHeldCell(plan, fieldNo, dataPtr, indicatorPtr)) return true;
  DecodeHeldCell(plan, fieldNo);
  return false;
}


// In line in SQLGetData: most calls of a loop over the rows take this way.
[[gnu::always_inline]] inline bool TODBCStatement::GetDataAgain(SQLUSMALLINT fieldNo, SQLSMALLINT cType,
                                                               SQLPOINTER dataPtr, SQLLEN octetLength,
                                                               SQLLEN* indicatorPtr) {
  if (!FHasCurrentRow || int32_t(fieldNo) == FGetDataInfo.FieldNo || fieldNo > FGetDataPlans.size()) return false;
  TGetDataPlan& plan = FGetDataPlans[fieldNo - 1];
  if (!GetDataPlanStands(plan, fieldNo, cType, octetLength)) return false;
  FGetDataInfo = {fieldNo, 0, false, {}};
  if (!TakeHeldCell(plan, fieldNo, dataPtr, indicatorPtr)) TransferCell(plan, fieldNo, dataPtr, indicatorPtr);
  return true;
}

}  // namespace tarnell
