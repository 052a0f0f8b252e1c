// The T-SQL form of the update-SQL generator: an INSERT reads the new
// identity value back into an output parameter and becomes DEFAULT VALUES
// when no column was assigned; the lock statement carries table hints; a
// refresh also reads the row version; a quick refresh compares row versions,
// and so may an UPDATE or DELETE (RowCheck), which tell the rows they changed
// in an output parameter (@@ROWCOUNT);
// the record count runs as a SET of an output parameter where it can; a
// FILESTREAM column's path and transaction context can be selected.
//
// Table names are normalised and quoted where needed wherever they reach
// the text, also in TRUNCATE TABLE, the lock statement and inside the
// IDENT_CURRENT literal (as N'...' with "'" doubled).
#pragma once

#include <cstdint>

#include "core/RwSQLGenerator.h"

namespace tarnell {

class TSqlRecordSet;

enum class TMSLastIdentityValueFunction : uint8_t { vfScopeIdentity = 0, vfIdentCurrent = 1, vfIdentity = 2 };
enum class TMSLockTypeI : uint8_t { iltUpdate = 0, iltExclusive = 1 };
enum class TMSLockObjectI : uint8_t { iloRow = 0, iloTable = 1 };

class TCustomMSSQLGenerator : public TRwSQLGenerator {
 public:
  explicit TCustomMSSQLGenerator(TSQLGeneratorServiceClass serviceClass);

  bool QueryIdentity = true;
  TMSLastIdentityValueFunction LastIdentityValueFunction = TMSLastIdentityValueFunction::vfScopeIdentity;
  TMSLockTypeI LockType = TMSLockTypeI::iltUpdate;
  TMSLockObjectI LockObject = TMSLockObjectI::iloRow;
  // The last record-count statement returns the count in the parameter PCOUNT.
  bool CountIsParam() const noexcept { return FCountIsParam; }
  // The last statement has an output parameter (the identity value).
  bool UseParamType() const noexcept { return FUseParamType; }

  WideString GenerateRecCountSQL(bool useBaseSQL) override;
  WideString GenerateEmptyTableSQL(WideStringView tableName) override;
  WideString GenerateSelectFilestreamContextSQL(WideStringView fieldName, TRwParamsInfo& paramsInfo);

 protected:
  void ResetBuilders() override;
  // The identity column is never written: the server assigns it (an explicit
  // value would need IDENTITY_INSERT), also when the record already holds
  // the value of an earlier, rolled-back insert.
  void AddInsertField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index) override;
  WideString GetFieldTableName(const TKdFieldDesc& field) override;
  void BuildInsertSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                      bool modifiedFieldsOnly) override;
  // An UPDATE and a DELETE tell their count in an output (AppendRowCountOutput).
  void BuildUpdateSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                      bool modifiedFieldsOnly) override;
  void BuildDeleteSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) override;
  void BuildLockSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) override;
  void BuildSelectList(const TKeyAndDataFields& fields) override;
  void BuildRefreshSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields) override;
  void BuildConditionText(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder, int32_t index,
                          const TKeyAndDataFields& fields, TStatementType statementType) override;
  // A timestamp (rowversion) column.
  bool ServerStampedField(const TKdFieldDesc& field) const override;
  // The record set's row-version column, where it holds one.
  bool AppendRowVersionCondition(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                 int32_t index, TStatementType statementType) override;

 private:
  TSqlRecordSet* SqlRecordSet() const;
  // The record set's row-version column, where its result holds one.
  TKdFieldDesc* TimestampField() const;
  int32_t ServerMajorVersion() const;
  bool IsCompactServer() const { int32_t v = ServerMajorVersion(); return v == 3 || v == 4; }
  // The T-SQL expression that yields the identity value of the last insert.
  WideString IdentityExpression();
  // "SET ? = @@ROWCOUNT" after the statement: the rows it changed reach the
  // writer also under the session's SET NOCOUNT ON, which sends no counts,
  // and without changing that setting.
  void AppendRowCountOutput(TRwParamsInfo& paramsInfo, int32_t index);

  bool FCountIsParam = false;
  bool FUseParamType = false;
};

}  // namespace tarnell
