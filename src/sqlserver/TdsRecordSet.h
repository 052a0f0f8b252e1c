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
#include <vector>

#include "sqlserver/MSClasses.h"
#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommand.h"

namespace tarnell {

enum class TMSCursorType : uint8_t { ctDefaultResultSet = 0, ctStatic = 1, ctKeyset = 2, ctDynamic = 3, ctBaseTable = 4 };

// The SQL Server type code (301 ... 329) of a field; 0 for none.
uint16_t GetMSDBType(uint16_t dataType, bool isLong, int32_t length, bool isTimestamp, bool isFixed);

class TTDS7RecordSet : public TSqlRecordSet {
 public:
  TTDS7RecordSet();
  ~TTDS7RecordSet() override;

  TTDS7Command* Command() { return static_cast<TTDS7Command*>(GetCommand()); }
  bool HasNextResult() override;
  bool CheckNextResult() override;
  bool IsNationalField(const TFieldDesc& field) const override { return (field.SubDataType() & 0x8000) != 0; }
  bool CanDisconnect() override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  // Fills a new descriptor from column `index` of the response's metadata.
  void FillFieldDesc(TMSFieldDesc& field, int index);
  // Stores the cell of the field's column into its slot of `recBuf`.
  void PutCellIntoBuffer(const TFieldDesc& field, void* recBuf, std::vector<TTDSCellValue>& row);
  void PutRowIntoBuffer(void* recBuf, std::vector<TTDSCellValue>& row);

 protected:
  std::unique_ptr<TKdCommand> NewDialectCommand() override;
  TFieldDescClass GetFieldDescType() const override;
  void ExecCommand(int32_t iters, int32_t offset) override;
  void RequestFieldDescs() override;
  // An open that fails leaves the session free: the rest of the response is drained.
  void OpenCore(bool disableInitFields) override;
  void CloseCore() override;
  bool PrepareBlockFetch(bool fetchBack) override;
  void FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) override;
  void ReadOutParamsAfterFetch(bool fetchBack) override;
  // Reads the first row of a block; the rows the block may take, 0 when none.
  virtual int32_t FetchFirstRow(int32_t rows, bool backward);
  virtual bool NoRowsToFetch() { return false; }
  // Drops the rest of the current result; without keepNextResults the
  // rest of the response too (an attention first while packets are due).
  void SkipResult(bool keepNextResults);
  // Skips everything up to the end of the response and forgets the result chain.
  void DrainResponse();
  void CreateFieldDescs();

 private:
  void StoreAnsiText(const TFieldDesc& field, const TTDSFieldInfo& info, uint8_t* slot, const TTDSCellValue& cell);
  void StoreWideText(const TFieldDesc& field, const TTDSFieldInfo& info, uint8_t* slot, const TTDSCellValue& cell);
  void StoreBytes(const TFieldDesc& field, uint8_t* slot, const TTDSCellValue& cell);
  bool TrimFor(const TFieldDesc& field) const { return TrimApplies(field.Fixed); }

  std::vector<std::vector<TTDSCellValue>> FValuesArray;
  bool FFetchingIsInit = false;
  bool FWideStrings = true;
  bool FWideMemos = true;
  TMSCursorType FCursorType = TMSCursorType::ctDefaultResultSet;
};

}  // namespace tarnell
