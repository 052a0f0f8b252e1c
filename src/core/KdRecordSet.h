// TKdRecordSet: a result set. The record cache (TMemData) filled by running
// its own command: the dialect builds the field descriptors from the server's
// description and fills blocks of FetchRows record items from the response;
// this class decides when a block is fetched, links the rows into the cache,
// counts them, and keeps a single block for a unidirectional set, which is
// refilled in place so that reading any number of rows takes flat memory.
//
// Key fields are named in a list split at ";" and ","; each name is trimmed
// and unquoted by the dialect's SQL information.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdCommand.h"
#include "core/RecordCache.h"
#include "core/SQLInfo.h"

namespace tarnell {

class TKdConnection;

// A result column as the dialect describes it beside its record form.
class TKdFieldDesc : public TFieldDesc {
 public:
  using TFieldDesc::TFieldDesc;
  // The base fields, then the database type, length and scale and the mapped length and scale.
  void Assign(const TFieldDesc& source) override;

  uint16_t DBType = 0;   // the dialect's type code
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  int32_t MapLength = -1;
  int32_t MapScale = -1;
  bool IsNational = false;
  bool Nullable = false;
  TKdTableInfo* TableInfo = nullptr;  // owned by the record set's tables info
  WideString DefaultExpr;
};

using TBeforeFetchProc = std::function<void(bool& cancel)>;
using TAfterFetchProc = std::function<void()>;

class TKdRecordSet : public TMemData {
 public:
  TKdRecordSet();
  ~TKdRecordSet() override;

  // The dialect's command, made on first use (NewCommand).
  TKdCommand* GetCommand();
  TKdConnection* GetConnection() { return GetCommand()->GetConnection(); }
  virtual void SetConnection(TKdConnection* value) { GetCommand()->SetConnection(value); }
  virtual void SetSQL(WideStringView value) { GetCommand()->SetSQL(value); }
  void SetTrimFixedChar(bool value) override;

  // ---- fetching ----
  bool UniDirectional() const noexcept { return FUniDirectional; }
  int32_t FetchRows() const noexcept { return FFetchRows; }
  bool FetchAllRows() const noexcept { return FFetchAll; }
  int32_t LastRowsObtained() const noexcept { return FLastRowsObtained; }
  // Fetches one more block; true when it held rows.
  bool Fetch(bool fetchBack) override;
  virtual void FetchAll();
  // Asks a running FetchAll to stop before its next block.
  virtual void BreakFetch() { FWaitForFetchBreak = true; }
  virtual bool CanDisconnect();
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void ClearData() override;
  void ClearFields() override;

  // ---- key fields and tables ----
  const WideString& KeyFields() const noexcept { return FKeyFields; }
  TKdTablesInfo& TablesInfo();
  // The fields named by KeyFields, in list order; "Field %s not found" for a name without field.
  std::vector<TKdFieldDesc*> GetKeyFieldDescs();

  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  TBeforeFetchProc OnBeforeFetch;
  TAfterFetchProc OnAfterFetch;
  TBoolProc AfterExecFetch;

 protected:
  virtual std::unique_ptr<TKdCommand> NewCommand() = 0;
  TFieldDescClass GetFieldDescType() const override;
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
  virtual void CheckBeforeFetch(bool& cancel);
  virtual void NotifyAfterFetch();

  // The record of item `index` of a block being filled.
  uint8_t* BlockRecord(TBlockHeader* block, int index) { return ItemRecord(BlockMan().ItemAt(block, index)); }
  // Splits a name list at ";" and ",", trimmed and unquoted, empty parts skipped.
  std::vector<WideString> SplitFieldNames(WideStringView list);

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
  bool FWaitForFetchBreak = false;
  bool FInFetching = false;
  int32_t FLastRowsObtained = 0;
  WideString FKeyFields;
  WideString FUpdatingTable;

 private:
  // Frees the values of the first `count` records of a block.
  void FreeBlockValues(TBlockHeader* block, int count);
  void InitBlockRecords(TBlockHeader* block);

  TBlockHeader* FReusedBlock = nullptr;  // the one block of a unidirectional or reusing set
};

}  // namespace tarnell
