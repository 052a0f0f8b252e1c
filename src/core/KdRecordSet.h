// TKdRecordSet: a result set. The record cache (TMemData) filled by running
// its own command: the dialect builds the field descriptors from the server's
// description and fills blocks of FetchRows record items from the response;
// this class decides when a block is fetched, links the rows into the cache,
// counts them, and keeps a single block for a unidirectional set, which is
// refilled in place so that reading any number of rows takes flat memory.
//
// Which table a result writes back to, and through which fields: key fields
// come from the KeyFields list, else the identity field, else the dialect's
// own detection (its column flags or the database's key list); data fields
// are the writable fields of the updating table. Name lists are split at ";"
// and "," alike; each name is trimmed and unquoted by the dialect's SQL
// information.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/KdCommand.h"
#include "core/KdOnDemandMapping.h"
#include "core/MemUtils.h"
#include "core/RecordCache.h"
#include "core/SQLInfo.h"

namespace tarnell {

class TKdConnection;

// A row of a result was read whole but a value of it could not be decoded
// (a value no server should send): the row fails with the value's message,
// and the rows after it can still be read.
class ERefusedRow : public Exception {
 public:
  using Exception::Exception;
};

// A result column as the dialect describes it beside its record form.
class TKdFieldDesc : public TFieldDesc {
 public:
  using TFieldDesc::TFieldDesc;
  // The base fields, then the database type, length and scale and the mapping (rule, converter, length, scale).
  void Assign(const TFieldDesc& source) override;
  // The converter's destination type when the field has one, else the field's type.
  uint16_t MappedDataType() const override { return OnDemandConverter ? FMappedDataType : DataType(); }
  int32_t MappedLength() const override { return OnDemandConverter ? MapLength : Length; }

  uint16_t DBType = 0;   // the dialect's type code
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  // Data-type mapping (InternalInitFieldDescs): the rule that names the
  // field (a copy), the pair that reads it as the rule's type, and the length
  // and scale of the mapped value. A rule without a pair converts nothing.
  std::shared_ptr<const TKdMapRule> MapRule;
  TOnDemandConverter* OnDemandConverter = nullptr;  // the converter manager's
  int32_t MapLength = -1;
  int32_t MapScale = -1;
  void SetOnDemandConverter(TOnDemandConverter* converter, uint16_t mappedDataType) {
    OnDemandConverter = converter;
    FMappedDataType = mappedDataType;
  }
  void ClearMapping();
  bool IsNational = false;
  bool Nullable = false;
  TKdTableInfo* TableInfo = nullptr;  // owned by the record set's tables info
  WideString DefaultExpr;
  // Field encryption (set for the fields named by property 42 while the
  // record set has an encryptor): what writes and reads the stored form.
  TEncryptionMethod Encryptor;
  TDecryptionMethod Decryptor;

  // The actual name as SQL writes it: quoted when quoteNames is set or the
  // name needs quotes. Remembered per quoteNames value.
  const WideString& ActualNameQuoted(const TSQLInfo& info, bool quoteNames);

 private:
  uint16_t FMappedDataType = 0;
  WideString FQuotedNames[2];
  WideString FQuotedFor[2];  // the actual name each cache entry was made from
};

// The two field lists an update statement is built from.
struct TKeyAndDataFields {
  std::vector<TKdFieldDesc*> KeyFieldDescs;
  std::vector<TKdFieldDesc*> DataFieldDescs;
};

// The key column names of a table as the database lists them, separated by ";".
using TGetDBKeyListProc = std::function<WideString(const WideString& tableName, const WideString& indexName)>;
// Fills the parsed columns' descriptions from the database (the split table names, the columns).
using TFillExtFieldsInfoProc = std::function<void(const std::vector<TSQLObjectInfo>& tables, TKdColumnsInfo& columns)>;

class TSQLGenerator;
struct TSmartFetchInfo;

// Smart fetch: off, describing the query, reading the keys of every row,
// reading full rows by key on demand (KdRecordSetSmartFetch.cpp).
enum class TSmartFetchState : uint8_t { sfNone, sfMetaInfo, sfKeyOnly, sfDataByKey };

// How a cell of a forward-only fetch reaches the caller's buffer (TOuterColumn).
enum class TOuterWrite : uint8_t {
  owRecord,    // into the record, for the caller to move on
  owAsStored,  // the field's fixed-size form, written at the caller's address
  owWideText,  // UTF-16 text of at most the field's length and its terminator
  owDecimalText,  // a decimal or numeric as ASCII text that fits (WideText, Room, Separator); held cells only
  // 8-bit text of the column's code page decoded once into the caller's text
  // (8-bit in the ANSI code page, or UTF-16 for WideText) of Room characters
  // and its terminator; a value cut to the room is ocTruncated.
  owCodePageText,
};

// The caller's buffer of one column for the rows a forward-only fetch writes
// directly: row 0 at the addresses given, each further row a stride on.
// Lengths and indicators are 64-bit; an indicator of -1 tells NULL. A column
// the dialect cannot write itself is set back to owRecord.
struct TOuterColumn {
  const TFieldDesc* Field = nullptr;  // none: the column is not bound
  TOuterWrite Write = TOuterWrite::owRecord;
  uint8_t* Data = nullptr;
  intptr_t DataStride = 0;
  int64_t* Indicator = nullptr;
  int64_t* Length = nullptr;
  intptr_t LengthStride = 0;
  int64_t Written = 0;  // the length an owAsStored value reports
  // owDecimalText: UTF-16 or 8-bit text, the characters the buffer holds
  // before its terminator, the decimal separator.
  bool WideText = false;
  int64_t Room = 0;
  char Separator = '.';

  bool operator==(const TOuterColumn&) const = default;
};

// A cell of a held row as it came from the server, in the dialect's form
// (see FetchHeldRow): valid until the next fetch.
struct THeldCellView {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  bool IsNull = true;
};

// What a directly written cell leaves the caller to report.
// ocNotWritten: the text does not fit (owDecimalText, or owCodePageText of a
// held cell): nothing was written. ocTruncated: owCodePageText cut on a
// whole character, the length the whole text's (01004).
enum class TOuterCellState : uint8_t { ocWritten, ocNullWithoutIndicator, ocNotWritten, ocTruncated };

using TBeforeFetchProc = std::function<void(bool& cancel)>;
using TAfterFetchProc = std::function<void()>;
// A notice without arguments: the cached records changed under the owner
// (OnDataChanged), the set is about to open again (OnReopen).
using TDataChangeProc = std::function<void()>;
// Around a by-key read of smart fetch: the owner may lend the set a
// connection for its duration (OnConnectRequest) and take it back after.
using TConnectProc = std::function<void()>;
// A SQL text the owner supplies (GetKeyValuesSQL); empty: the set's own.
using TGetSQLProc = std::function<WideString()>;

class TKdRecordSet : public TMemData {
 public:
  TKdRecordSet();
  ~TKdRecordSet() override;

  // The dialect's command, made on first use (NewCommand).
  TKdCommand* GetCommand();
  TKdConnection* GetConnection() { return GetCommand()->GetConnection(); }
  virtual void SetConnection(TKdConnection* value) { GetCommand()->SetConnection(value); }
  virtual void SetSQL(WideStringView value);
  // The SQL as the record set was first given it.
  const WideString& OriginalSQL() const noexcept { return FOriginalSQL; }
  void SetTrimFixedChar(bool value) override;

  // ---- fetching ----
  bool UniDirectional() const noexcept { return FUniDirectional; }
  int32_t FetchRows() const noexcept { return FFetchRows; }
  bool FetchAllRows() const noexcept { return FFetchAll; }
  int32_t LastRowsObtained() const noexcept { return FLastRowsObtained; }
  // Fetches one more block; true when it held rows.
  bool Fetch(bool fetchBack) override;
  // Fetches every remaining block; AfterFetchAll then tells whether it succeeded.
  virtual void FetchAll();
  // Asks a running FetchAll to stop before its next block.
  // From any thread: the next block fetch raises instead of reading.
  virtual void BreakFetch() { FWaitForFetchBreak = true; }
  void ClearBreakFetch() noexcept {
    // Every call of the statement starts here: most find nothing to clear, and store nothing.
    if (FWaitForFetchBreak.load(std::memory_order_relaxed)) FWaitForFetchBreak = false;
  }
  bool FetchBreakRequested() const noexcept { return FWaitForFetchBreak; }
  virtual bool CanDisconnect();
  // Lets go of the server: the command is unprepared, the fetched rows stay.
  virtual void Disconnect();
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  // Forward-only reading past the cache. Set before the open, a set whose
  // fields allow it (StartOuterFetch) fetches nothing at the open, and each row
  // goes from the server into a record the set keeps for the caller
  // (FetchToOuterBuffer: the record of `slot`, valid until the next call for
  // that slot; none at the result's end). A caller reading a rowset passes
  // slot 0 for its first row and 1 for the others, or each row's own number
  // to keep every row of it. The cache then holds no rows.
  void SetFetchToOuterBuffer(bool value) noexcept { FFetchToOuterBuffer = value; }
  bool FetchingToOuterBuffer() const noexcept { return FOuterFetchActive; }
  uint8_t* FetchToOuterBuffer(size_t slot);
  // The bound columns of the forward-only fetches to come, one per column
  // the caller moves (by field); the set keeps them and marks those it
  // cannot write itself as owRecord. False when they are those of the last
  // call for the same result (nothing was worked out again).
  bool SetOuterColumns(const std::vector<TOuterColumn>& columns);
  // The columns of the last SetOuterColumns still stand: nothing of the
  // result's layout changed since.
  bool KeepsOuterColumns() const noexcept { return !FOuterRequest.empty(); }
  const std::vector<TOuterColumn>& OuterColumns() const noexcept { return FOuterColumns; }
  // FetchToOuterBuffer that writes the cells of the outer columns straight
  // into row `row` of their buffers and the cells of the owRecord ones into
  // the record it returns (every cell there too with `wholeRecord`; without,
  // the record holds nothing else). True in `reported`
  // when some written cell has something to report (OuterCellStates, by
  // outer column; only then are they set).
  uint8_t* FetchToOuterColumns(size_t slot, size_t row, bool wholeRecord, bool& reported);
  const std::vector<TOuterCellState>& OuterCellStates() const noexcept { return FOuterCellStates; }
  // A server error met behind the rows a fetch gave (KeepFailureAfterRows)
  // is what the next read raises, no row read before it being left: a
  // rowset stops before it, and the next fetch fails with it.
  bool FailureIsNext() { return FFailureEndsRows && (FOuterFetchActive || !NextItemAtHand()); }
  // The failure kept behind the rows given (null when none is).
  std::exception_ptr KeptFailure() const noexcept { return FFailureAfterRows; }
  // With `value`, FetchAll (a whole result read into the cache) stops at a
  // server error behind the last row and keeps it (EndingFailureKept) for
  // the fetch that reaches past the rows, rather than fail: the rows read
  // before it are the result's.
  void SetKeepEndingFailure(bool value) noexcept { FKeepEndingFailure = value; }
  // A server error ends the rows (a row refused before it fails as it is).
  bool EndingFailureKept() const noexcept;
  // The failure kept behind the rows was told (by the fetch that reached
  // it): it is dropped, and the result ends as reading on would end it.
  virtual void DropToldFailure() {
    bool endsRows = false;
    TakeFailureAfterRows(endsRows);
  }
  // A row read a column at a time (SQLGetData): FetchHeldRow reads the next
  // row and keeps its cells as they came, and answers the record they are
  // decoded into on demand (valid until the next fetch; none at the result's
  // end). HeldCellToRecord decodes the cell of `field` into it (with its null
  // byte); WriteHeldCell writes it at row 0 of `column`'s buffers, of a kind
  // HeldWrite allowed, and answers what is left to report.
  // Only while CanHoldRows says the dialect holds the result's rows.
  uint8_t* FetchHeldRow();
  virtual bool CanHoldRows() const { return false; }
  void HeldCellToRecord(const TFieldDesc& field, void* recBuf);
  // `wanted` when the dialect writes a held cell of `field` so itself, else owRecord.
  virtual TOuterWrite HeldWrite(const TFieldDesc& field, TOuterWrite wanted) { return TOuterWrite::owRecord; }
  virtual TOuterCellState WriteHeldCell(const TOuterColumn& column) { return TOuterCellState::ocNotWritten; }
  // The held row's cell of the result's column `column` (a field's ActualFieldNo).
  THeldCellView HeldCellAt(int32_t column) const {
    if (column < 0 || size_t(column) >= FHeldCells.size()) RaiseHeldRowGone();
    const THeldCell held = FHeldCells[size_t(column)];
    if (held.Size == THeldCell::Null) return {};
    return {FHeldBytes.data() + held.Offset, held.Size, false};
  }
  // A fetched row read again after its fetch, for the values it did not move
  // then: supported while the dialect holds the result's rows (CanHoldRows),
  // the row being the one FetchHeldRow read last. ReadDataFromRow decodes
  // every cell into `recBuf` (null bytes too) or, without one, writes the
  // cells of the outer columns the dialect writes itself at row `row` of
  // their buffers (their states in OuterCellStates); ReadDataFromField
  // writes the cell of field `column` (0-based) at row `row` of its outer
  // column's buffers. Unsupported: the assertion "Must be overrided".
  bool ReadDataAfterFetchIsSupported() const { return CanHoldRows(); }
  void ReadDataFromRow(void* recBuf, size_t row);
  TOuterCellState ReadDataFromField(size_t row, int32_t column);
  // The size of a held cell of `field` whose bytes are the field's stored
  // form as they came (an integer or a float of the field's own size); 0 when none is.
  virtual uint8_t HeldRawSize(const TFieldDesc& field) const { return 0; }
  // A result built in memory (a catalog answer): the caller has defined and
  // laid out the fields; the set opens without running its command and takes
  // the caller's records at its end, telling no owner.
  void OpenInMemory();
  void AppendInMemory(void* recBuf);
  void ClearData() override;
  void ClearFields() override;
  // With InsertAllSetFields every record carries one bit per field that
  // tells the field was assigned (also to null), so an INSERT writes it.
  bool GetChanged(const TFieldDesc& field, const void* recBuf) const override;
  void SetChanged(const TFieldDesc& field, void* recBuf, bool value) override;
  void ClearChangedIndicators(void* recBuf);

  // ---- key fields and tables ----
  const WideString& KeyFields() const noexcept { return FKeyFields; }
  const WideString& UpdatingTable() const noexcept { return FUpdatingTable; }
  // Property 84: drops the cached key and data lists; an open set resolves
  // the table at once (an unknown name is refused and the old one stays).
  void SetUpdatingTable(const WideString& name);
  bool ReadOnly() const noexcept { return FReadOnly; }
  bool FullRefresh() const noexcept { return FFullRefresh; }
  bool InsertAllSetFields() const noexcept { return FInsertAllSetFields; }
  TKdTablesInfo& TablesInfo();
  // The key fields (cached per forceUseAllFields, which counts only when
  // AllFieldsAsKeyAllowed): the fields named by KeyFields in list order
  // ("Field %s not found" for a name without field), else the identity
  // field, else FillKeyFieldsFromDB.
  std::vector<TKdFieldDesc*> GetKeyFieldDescs(bool forceUseAllFields = false);
  // The fields an INSERT or UPDATE writes (cached the same way).
  std::vector<TKdFieldDesc*> GetDataFieldDescs(bool forceUseAllFields = false);
  void GetKeyAndDataFields(TKeyAndDataFields& fields, bool forceUseAllFields);
  // Forgets the key and data lists, the updating table and the identity field.
  void ClearCachedFieldDescs();
  // The field that takes a generated key value: the first field KeyFields
  // names, once detected ("Field %s not found" for a name without field);
  // none when KeyFields is empty or after ClearKeyGeneratorField.
  TKdFieldDesc* KeyGeneratorField() const noexcept { return FKeyGeneratorField; }
  void DetectKeyGeneratorField();
  void ClearKeyGeneratorField() noexcept { FKeyGeneratorField = nullptr; }
  // Resolves UpdatingTable to an index of the tables info ("Wrong
  // UpdatingTable value - table %s is unknown"); without parsed tables a
  // named table becomes the only, artificial one.
  void InitUpdatingTableIdx();
  // Once until closed: the updating table, the parsed select list matched
  // to the fields, and the identity field.
  void InitExtFieldsInfo();
  void GetExtFieldsInfo(const TFillExtFieldsInfoProc& callback);
  // Read-only fields: with SetFieldsReadOnly every field of another table.
  void SetFieldsReadOnly();
  int32_t UpdatingTableInfoIdx() noexcept { return FUpdatingTableInfoIdx; }
  // The table rows are written back to, or none.
  TKdTableInfo* UpdatingTableInfo();
  bool UpdTableIsArtificial() const noexcept { return FUpdTableIsArtificial; }
  TKdFieldDesc* IdentityField() const noexcept { return FIdentityField; }
  void SetIdentityField(TKdFieldDesc* value) noexcept { FIdentityField = value; }

  // ---- smart fetch (KdRecordSetSmartFetch.cpp) ----
  // With a state other than sfNone the next open describes the query, reads
  // the key values of every row, and reads a record's full row (with the
  // FetchRows records around it) by key when the record is first read. Set
  // before opening, on a record set that is not prepared; the open fails
  // with ESmartFetchError when the query has no usable key.
  TSmartFetchState SmartFetchState() const noexcept { return FSmartFetchState; }
  // The fields of the current result, built into `received`
  // (AddResultFieldDescs); the record set's own fields stay.
  void DescribeResultFields(TFieldDescs& received);
  // Adds the current result's field descriptors to FFields: RequestFieldDescs
  // here; a dialect whose RequestFieldDescs changes more of the record set
  // (its tables) adds them alone.
  virtual void AddResultFieldDescs() { RequestFieldDescs(); }
  void SetSmartFetchState(TSmartFetchState value);
  // With a live block (property 87) only the rows read last keep their full values.
  bool LiveBlockOnSmartFetch() const noexcept { return FLiveBlockOnSmartFetch; }
  // Fields read together with the keys (property 86, names separated by
  // ";"): a record that holds only its keys holds these too, also after its
  // full row was given back. A name that matches no field fails the open
  // ("Field %s not found").
  const WideString& PrefetchedFields() const noexcept { return FPrefetchedFields; }
  // Set: reading a record that holds only its keys does not read its full
  // row; EnsureRecordData does, for a field that is neither a key nor prefetched.
  bool NotFetchPrefetchedFields = false;
  // The key query's text; its columns are the key fields, then the
  // prefetched fields, in order. Unset or empty: the generator's.
  TGetSQLProc GetKeyValuesSQL;
  // Records gone from the server left the cache during a by-key read.
  TDataChangeProc OnDataChanged;
  TConnectProc OnConnectRequest;
  TConnectProc OnDisconnectRequest;
  // The full row of the record in recBuf (a cache record or a copy of one)
  // when `field` (null: any) is not among the values it holds.
  void EnsureRecordData(void* recBuf, const TFieldDesc* field) override;
  // A row that is gone from the server when its block is read by key: kept
  // in its place with status isDeleted when set, else taken out of the cache.
  bool KeepVanishedRecords = false;
  // Reads the current record's full row first in smart fetch.
  void GetRecord(void* recBuf) override;
  // A record made once the keys are in (a new row, a by-key row) holds its
  // full values; those of the key query hold only their keys.
  void InitRecordPart(void* recBuf) override;
  // Every full row read so far goes back to its keys: the next read of a
  // record asks the server again.
  void ReleaseFetchedRows();
  // The current record's row is read again from the server; one gone keeps
  // its place with status isDeleted until ReleaseFetchedRows (then as above).
  void RefetchCurrentRecord();

  // The generator of this record set's update statements (not owned).
  TSQLGenerator* SQLGenerator = nullptr;
  TGetDBKeyListProc GetDBKeyList;
  TFillExtFieldsInfoProc FillExtFieldsInfo;

  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  // Field encryption (KdRecordSetEncryption.cpp): an encryptor's callbacks;
  // the fields named by EncryptedFields (property 42, matched by name or
  // actual name when the fields are made) take them, their fetched values
  // are decrypted as each block arrives, and the statements that write them
  // back encrypt their parameters. Nothing in the driver sets them.
  void SetEncryption(TEncryptionMethod encryptor, TDecryptionMethod decryptor);
  const WideString& EncryptedFields() const noexcept { return FEncryptedFields; }
  // Types whose values may be kept encrypted: text, byte strings and large values.
  static bool IsEncryptableDataType(uint16_t dataType);

  // ---- data-type mapping (KdRecordSetMapping.cpp) ----
  // When the fields are made, each field a mapping rule names takes a copy of
  // the rule and, when the rule asks for another type and a converter pair
  // serves it, the pair: the field then reads as the rule's type
  // (MappedDataType) with MapLength and MapScale. A rule of the field's own
  // type and length (IsEqualDataTypes) maps nothing.
  //
  // The rule for a field and the pair that serves it; none (both null) when
  // no rule names the field or the rule needs no conversion. The base has no rules.
  virtual TOnDemandConverter* GetMapOnDemandConverter(const TKdFieldDesc& field, TKdMapRule*& mapRule);
  virtual TOnDemandConverter* GetMapOnDemandConverter(WideStringView fieldName, uint16_t dataType, uint16_t dbType,
                                                      int32_t dbLength, int32_t dbScale, TKdMapRule*& mapRule);
  // The same for a column of no name (rules by database type only).
  TOnDemandConverter* GetMapOnDemandConverter(uint16_t dataType, uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                              TKdMapRule*& mapRule);
  // The rule asks for the field's own type: a string or byte field of the
  // rule's length (or none given), a BCD of its length and scale, any other
  // type alike. Only with a mapping (OnDemandMapping).
  bool IsEqualDataTypes(const TKdFieldDesc& field, const TKdMapRule& rule) const;
  // With needConvert a field that has a converter pair reads into `dest` as
  // its mapped type (the slot form of that type) and is written from a value
  // of that type; a failed conversion raises EDataMappingError unless its
  // rule ignores errors. Otherwise the cache's own forms.
  void GetFieldData(const TFieldDesc& field, const void* fieldBuf, void* dest, bool needConvert = false) override;
  bool PutFieldData(const TFieldDesc& field, void* fieldBuf, const void* source, bool needConvert = false,
                    bool isDatabaseValue = false) override;
  // A field with a converter pair: a converted copy of its value (owned by
  // the answer), its mapped type and length; none when the value is null.
  // Any other field: its place in the record.
  TFieldValueBuf GetMappedFieldBuf(void* recBuf, const TFieldDesc& field) override;

  TBeforeFetchProc OnBeforeFetch;
  TAfterFetchProc OnAfterFetch;
  TBoolProc AfterExecFetch;
  TBoolProc AfterFetchAll;
  // Called when the set opens again (not in smart fetch, where a reopen is a
  // new open), after its records were let go.
  TDataChangeProc OnReopen;

 protected:
  virtual std::unique_ptr<TKdCommand> NewCommand() = 0;
  TFieldDescClass GetFieldDescType() const override;
  void BeforeReopen() override;
  // The fields, then their mapping rules, then which of them are encrypted.
  void InternalInitFieldDescs() override;
  // The conversion layer's side of mapping (see KdOnDemandMapping.h); none here.
  virtual const TKdOnDemandMapping* OnDemandMapping() const { return nullptr; }
  // The record set's rules are enabled and they or the connection's hold a rule; none here.
  virtual bool HasMapRules() { return false; }
  // Date, time and date-time fields keep date-times; their converters take a
  // day number, milliseconds since midnight, or milliseconds in all, which
  // pass through a temporary. GetBufForDataMappingConverter answers where a
  // converter finds (withValue) or puts the value: the temporary for those
  // types (holding the field's value with withValue), else the field's own
  // place; PutBufAfterDataMappingConverter moves a put value from the temporary into the field.
  struct TMappingBuf {
    alignas(8) uint8_t Bytes[8] = {};
  };
  void* GetBufForDataMappingConverter(const TFieldDesc& field, void* fieldBuf, TMappingBuf& temp, bool withValue);
  void PutBufAfterDataMappingConverter(const TFieldDesc& field, const TMappingBuf& temp, void* fieldBuf);
  // The data, the null bytes, then the changed-field bits with InsertAllSetFields,
  // the lengths of text holding U+0000 and the smart-fetch state.
  void LayoutRecordBuffer() override;
  void PrepareCore() override;
  void UnPrepareCore() override;
  void OpenCore(bool disableInitFields) override;
  void CloseCore() override;

  virtual void ExecCommand(int32_t iters, int32_t offset);
  virtual void ExecFetch(bool disableInitFields);
  virtual bool InitFieldsWhenPreparing();
  virtual bool InitFieldsWhenFetching() { return FForceInitFieldsOnFetch || FFields.Empty(); }
  virtual bool ForceFieldCheckAfterExec() { return false; }
  virtual bool UnprepareAfterFetch() { return false; }
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer() {}
  // Fills records 0 .. rows - 1 of `block` (BlockRecord); none here.
  virtual void FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) { rows = 0; }
  virtual void AfterFetchBlock(TBlockHeader* block, bool fetchBack) {}
  virtual void ReadOutParamsAfterFetch(bool fetchBack) {}
  virtual bool PrepareBlockFetch(bool fetchBack) { return true; }
  virtual bool FetchOneBlock(bool fetchBack);
  virtual bool ReuseFetchBlock() { return false; }
  virtual void CountFetchedRows(int32_t rows, bool fetchBack);
  // Ends the command's result so the command can run again: closed, inactive, its kind unknown.
  virtual void CloseCommand();
  // The most parameters the server takes in one request: a by-key read of
  // smart fetch asks for no more rows than their keys fit in.
  virtual int32_t MaxParamsPerRequest() const { return INT32_MAX; }
  virtual void CheckBeforeFetch(bool& cancel);
  virtual void NotifyAfterFetch();
  // Whether a fetch that raised `failure` ends the rows: the raise marks Eof
  // (Bof backwards), which later reads take for the end. A dialect whose
  // failed fetch loses the rest of the result answers false: every later
  // fetch then raises the failure again instead of reading a false end.
  virtual bool FetchFailureEndsRows(const std::exception_ptr& failure) const { return true; }
  // Whether this result can be read past the cache (and the set's preparation for it).
  virtual bool StartOuterFetch() { return false; }
  // The next row into `recBuf`; false at the result's end.
  virtual bool ReadRowToOuterBuffer(void* recBuf) { return false; }
  // Which outer columns the dialect writes itself (the others back to owRecord).
  // The next SetOuterColumns works its columns out again (the result's columns changed).
  void ForgetOuterColumns() noexcept { FOuterRequest.clear(); }
  virtual void PrepareOuterColumns() {
    for (TOuterColumn& column : FOuterColumns) column.Write = TOuterWrite::owRecord;
  }
  // The next row with the outer columns' cells written at `row` (see FetchToOuterColumns).
  virtual bool ReadRowToOuterColumns(void* recBuf, size_t row, bool wholeRecord, bool& reported) {
    return ReadRowToOuterBuffer(recBuf);
  }
  // The next row held as its cells came (see FetchHeldRow); false at the result's end.
  // It keeps the row by StartHeldRow, then HoldCell for each column in order.
  virtual bool ReadHeldRow() { return false; }
  void StartHeldRow(size_t columns) {
    FHeldCells.resize(columns);
    FHeldUsed = 0;
  }
  // Offsets, not addresses: the bytes may move when a long cell makes them grow.
  [[gnu::always_inline]] void HoldCell(size_t column, const uint8_t* data, size_t size, bool isNull) {
    THeldCell& held = FHeldCells[column];
    if (isNull) {
      held = {0, THeldCell::Null};
      return;
    }
    if (FHeldUsed + size > FHeldBytes.size()) GrowHeldBytes(size);
    held = {uint32_t(FHeldUsed), uint32_t(size)};
    CopyShortBytes(FHeldBytes.data() + FHeldUsed, data, size);
    FHeldUsed += size;
  }
  size_t HeldColumns() const noexcept { return FHeldCells.size(); }
  // Room for `size` more bytes of the held row (which stays below 4 GB).
  void GrowHeldBytes(size_t size);
  [[noreturn]] static void RaiseHeldRowGone();
  // The held row's cell of `field` into its slot of `recBuf` (HeldCellToRecord).
  virtual void DecodeHeldCell(const TFieldDesc& field, void* recBuf) {}

  // Keeps `failure`, met behind rows a fetch keeps, for the next read of a
  // row (TakeFailureAfterRows), until the next open or the close: a value
  // refused in a row after others of a block (the rows after it still
  // come), or with `endsRows` a server error behind a row (the rows end with
  // it).
  void KeepFailureAfterRows(std::exception_ptr failure, bool endsRows) noexcept {
    FFailureAfterRows = std::move(failure);
    FFailureEndsRows = endsRows;
  }
  // (A test of the pointer: a comparison with nullptr would make and destroy an exception_ptr, out of line.)
  bool FailureAfterRowsKept() const noexcept { return static_cast<bool>(FFailureAfterRows); }
  // The failure kept and whether it ends the rows; none is kept after.
  std::exception_ptr TakeFailureAfterRows(bool& endsRows) noexcept {
    endsRows = std::exchange(FFailureEndsRows, false);
    return std::exchange(FFailureAfterRows, nullptr);
  }

  // The record of item `index` of a block being filled.
  uint8_t* BlockRecord(TBlockHeader* block, int index) { return ItemRecord(BlockMan().ItemAt(block, index)); }
  // Splits a name list at ";" and ",", trimmed and unquoted, empty parts skipped.
  std::vector<WideString> SplitFieldNames(WideStringView list);

  // ---- key and table detection of the dialect ----
  virtual bool TablesInfoUnchanged() { return true; }
  // Column names of received results match the fields' exactly (else ASCII case-insensitively).
  virtual bool IsCaseSensitive() const { return true; }
  virtual bool AllFieldsAsKeyAllowed() const { return false; }
  virtual bool IdentityAsKeyAllowed() const { return false; }
  // The key fields when KeyFields names none and there is no identity field.
  virtual void FillKeyFieldsFromDB(std::vector<TKdFieldDesc*>& list, bool forceUseAllFields);
  virtual void CollectUpdateableFields(std::vector<TKdFieldDesc*>& list, bool forceUseAllFields);
  virtual int FindTableInfoIndex(WideStringView name) { return -1; }
  virtual void MatchColumnsInfo(TKdColumnsInfo& columns, bool uncertain, int starTableIndex, int starCount);
  virtual TFillExtFieldsInfoProc ExtFieldsInfoCallback() { return FillExtFieldsInfo; }
  virtual void DetectIdentityField();
  // The field is a data field that may be written back to the updating table.
  bool FieldQualifies(const TKdFieldDesc& field, bool forceUseAllFields);
  // The updating table without taking the extended field info first.
  TKdTableInfo* UpdTable();

  std::unique_ptr<TKdCommand> FCommand;
  std::unique_ptr<TKdTablesInfo> FTablesInfo;
  bool FUniDirectional = false;
  int32_t FFetchRows = 25;
  bool FFetchAll = false;
  bool FLockFetchAll = false;
  bool FNoCountData = false;
  bool FLongStrings = true;
  bool FFlatBuffers = true;
  bool FExtendedFieldsInfo = false;
  bool FDefaultValues = false;
  bool FFieldsOrigin = false;
  bool FReadOnly = false;
  bool FFullRefresh = false;
  bool FSetFieldsReadOnly = false;
  bool FInsertAllSetFields = false;
  bool FForceInitFieldsOnFetch = false;
  std::atomic<bool> FWaitForFetchBreak{false};
  bool FInFetching = false;
  int32_t FLastRowsObtained = 0;
  bool FFetchToOuterBuffer = false;
  bool FOuterFetchActive = false;
  // The records of the outer rows by slot (see FetchToOuterBuffer): 0 and 1,
  // then those of a kept rowset's later rows. HoldsComplex: the record may hold
  // values kept elsewhere, which are freed before it is read into again.
  struct TOuterRecord {
    uint8_t* Record = nullptr;
    bool HoldsComplex = false;
  };
  TOuterRecord FOuterRecords[2];
  std::vector<TOuterRecord> FKeptOuterRecords;  // slot 2 on
  TOuterRecord& OuterRecord(size_t slot);
  std::vector<TOuterColumn> FOuterColumns;
  std::vector<TOuterColumn> FOuterRequest;  // as the caller gave them; emptied when the result's layout changes
  std::vector<TOuterCellState> FOuterCellStates;
  bool FOuterRecordComplex = false;                  // some owRecord column holds a value kept elsewhere
  // The held row: each column's cell as a place in FHeldBytes, FHeldUsed of them taken.
  struct THeldCell {
    static constexpr uint32_t Null = UINT32_MAX;  // as Size: the cell is null
    uint32_t Offset = 0;
    uint32_t Size = Null;
  };
  std::vector<THeldCell> FHeldCells;
  std::vector<uint8_t> FHeldBytes;
  size_t FHeldUsed = 0;
  WideString FKeyFields;
  WideString FUpdatingTable;
  WideString FOriginalSQL;
  bool FUpdTableIsArtificial = false;
  int32_t FUpdatingTableInfoIdx = -1;
  TKdFieldDesc* FIdentityField = nullptr;
  TKdFieldDesc* FKeyGeneratorField = nullptr;
  bool FExtFieldsInfoInited = false;
  int32_t FChangedIndicatorOffset = -1;  // -1: no changed-field bits

 private:
  void InitMappedFields();
  // The field when it reads through a converter pair, else none.
  const TKdFieldDesc* ConvertedField(const TFieldDesc& field) const;
  void InitEncryptedFields();
  void FreeOuterRecords() noexcept;
  // The item GetNextRecord gives next from the cache; none when it must fetch.
  TItemHeader* NextItemAtHand();
  // Keeps the failure being raised by a fetch, unless it ends the rows.
  void HoldFetchFailure();
  void RaiseHeldFetchFailure() const {
    if (FFetchFailure) std::rethrow_exception(FFetchFailure);
  }
  void CheckReadDataAfterFetch() const;
  // WriteHeldCell at row `row` of the column's buffers.
  TOuterCellState WriteHeldCellAt(const TOuterColumn& column, size_t row);
  // The next row of the outer fetch read by `read` into its record (its old
  // values freed first); none at the result's end.
  template <class Read>
  // `holdsComplex`: the record may hold values kept elsewhere once read.
  uint8_t* ReadOuterRow(size_t slot, bool holdsComplex, Read&& read);
  void DecryptBlockRecords(TBlockHeader* block, int rows);
  // True when the stored value was replaced by its plain form.
  bool DecryptFieldValue(TKdFieldDesc& field, void* recBuf);

  std::exception_ptr FFetchFailure;  // of a failed fetch that is no end, until the next open or the close
  std::exception_ptr FFailureAfterRows;  // KeepFailureAfterRows
  bool FFailureEndsRows = false;
  bool FKeepEndingFailure = false;  // SetKeepEndingFailure
  TEncryptionMethod FEncryptor;
  TDecryptionMethod FDecryptor;
  WideString FEncryptedFields;
  bool FHasEncryptedFields = false;

  struct TCachedFields {
    std::vector<TKdFieldDesc*> List;
    bool Valid = false;
  };
  TCachedFields FCachedKeyFieldDescs[2];
  TCachedFields FCachedDataFieldDescs[2];

  // Frees the values of the first `count` records of a block.
  void FreeBlockValues(TBlockHeader* block, int count);
  void InitBlockRecords(TBlockHeader* block);

  TBlockHeader* FReusedBlock = nullptr;  // the one block of a unidirectional or reusing set

  // ---- smart fetch ----
  void OpenSmartFetch();
  void FetchKeys();
  // Whether a key the key query read comes more than once (a join that gives a
  // row of the updated table on several rows): rows are then not told apart by key.
  bool KeysRepeat(const std::vector<TKdFieldDesc*>& keys);
  // The key query's columns, matched to the fields by name: each must be of
  // its field's type and column ("Fields of received result set do not
  // correspond to fields of source dataset"); a column no field has is
  // "Key fields not found". The matched fields read their column.
  void SyncKeyOnlyFields(const TFieldDescs& received);
  // The by-key result's columns, matched to the fields by position: column i
  // must be of field i's type and column, every field beyond them a field of
  // the record set's own (not data), else "Fields of received result set do
  // not correspond to fields of source dataset". The fields read their column.
  void SyncDataByKeyFields(const TFieldDescs& received);
  void PrepareDataByKey();
  // The command runs `sql` as it stands: its parameters are kept.
  void SetCommandText(const WideString& sql);
  void RestoreSmartFetchSQL();
  void RemoveKeyParams();
  // 0: only the key values are present; 1: the full row.
  uint8_t& FetchStateOf(TItemHeader* item) { return ItemRecord(item)[FSmartFetchStateOffset]; }
  bool NeedsData(TItemHeader* item);
  void EnsureItemFetched(TItemHeader*& item);
  // Records read by key in one request: FetchRows, at most 500, fewer when
  // their keys would pass the server's parameter limit.
  int32_t ByKeyRunLength() const;
  void FetchDataByKey(TItemHeader* first, int32_t count);
  void RunDataByKey(TItemHeader* first, int32_t count);
  // The fields PrefetchedFields names, keys left out ("Field %s not found").
  std::vector<TKdFieldDesc*> PrefetchedFieldDescs(const std::vector<TKdFieldDesc*>& keys);
  bool HoldsWithKeys(const TFieldDesc& field) const;
  // One block of the rows a by-key read sends; true when a refused row ended
  // it (the first refusal is kept in `refusal`; any other failure is raised).
  bool ReadRowsByKey(TBlockHeader* block, int32_t& rows, std::exception_ptr& refusal);
  // The rows of the block into the records of their keys.
  void MergeFetchedRows(TBlockHeader* block, int32_t rows, TItemHeader* first, int32_t count);
  void MarkUnfetchedDeleted(TItemHeader* first, int32_t count);
  bool SameKeys(void* record1, void* record2);
  // The item's values other than its keys and prefetched fields are freed; it is back to state 0.
  void DropItemData(TItemHeader* item);
  void DropLiveBlock();
  void RemoveVanished(TItemHeader* item);

  TSmartFetchState FSmartFetchState = TSmartFetchState::sfNone;
  bool FLiveBlockOnSmartFetch = true;
  WideString FPrefetchedFields;
  // The fields a record in state 0 holds: the keys and the prefetched fields.
  std::vector<TKdFieldDesc*> FKeyOnlyFields;
  bool FIsFetchingDataByKey = false;
  // The by-key result was checked against the fields in this open.
  bool FDataFieldsWasSynchronized = false;
  int32_t FSmartFetchStateOffset = -1;
  std::unique_ptr<TSmartFetchInfo> FSmartFetchInfo;
  // The command as the owner set it: text, native text, its markers and parameters.
  WideString FSmartUserSQL;
  WideString FSmartNativeSQL;
  TRwParamsInfo FSmartParamsInfo;
  std::vector<TParamDesc*> FSmartParams;
  bool FSmartSQLSaved = false;
  // The first item of the rows read by key last, and how many.
  TItemHeader* FFirstFetchedItem = nullptr;
};

template <class T>
std::unique_ptr<TKdRecordSet> NewRecordSetOf() {
  return std::make_unique<T>();
}

}  // namespace tarnell
