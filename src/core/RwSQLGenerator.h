// The update-SQL generator: the statements that write a record set's edits
// back to the table its rows came from (INSERT, UPDATE, DELETE), re-read or
// lock a row, count a query's rows, empty a table, and the three texts of
// smart fetch (describe only, keys only, rows by key).
//
// A statement is assembled from six builders in this order: header, field
// list, middle, field-parameter list, condition, footer. Every parameter
// marker written gets a TRwParamInfo item naming its field, whether it
// carries the old or the new value, and where the marker stands inside its
// builder (1-based start, end just after it); GetParamOffset gives the
// builder's offset in the assembled text. Markers are "?" unless named
// markers are asked for (":" + name).
//
// What the generator cannot know itself (the record buffers to read, the
// record set's SQL before and after changes, parameters already in use) it
// asks its service object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "core/ParamDesc.h"
#include "core/WideStringBuilder.h"

namespace tarnell {

// The kind of statement asked for.
enum class TStatementType : uint8_t {
  _stQuery = 0,
  _stInsert = 1,
  _stUpdate = 2,
  _stDelete = 3,
  _stLock = 4,
  _stRefresh = 5,
  _stCustom = 6,
  _stRefreshQuick = 7,
  _stRefreshCheckDeleted = 8,
  _stBatchUpdate = 9,
  _stRecCount = 10,
};

// What an UPDATE or DELETE requires of its row besides what finds it
// (optimistic concurrency): nothing more; the row version it was read with
// where the dialect and the record set have one, else its values as read; or
// its values as read.
enum class TRowCheck : uint8_t { rcNone = 0, rcRowVersion = 1, rcValues = 2 };

// Smart fetch failed; the caller falls back to an ordinary fetch.
class ESmartFetchError : public Exception {
 public:
  using Exception::Exception;
};

// The query of a smart-fetch record set split around its WHERE condition.
struct TSmartFetchInfo {
  TRwParamsInfo ParamsInfo;  // the markers of the query itself
  std::vector<TKdFieldDesc*> KeyFieldDescs;
  WideString SqlBeforeWhere;
  WideString SqlAfterWhere;
};

// The table-level and smart-fetch texts every record set may ask for.
class TSQLGenerator {
 public:
  virtual ~TSQLGenerator() = default;
  virtual WideString GenerateTableSQL(WideStringView tableName, WideStringView orderFields) = 0;
  virtual WideString GenerateRecCountSQL(bool useBaseSQL) = 0;
  virtual WideString GenerateSelectValues(WideStringView valuesList) = 0;
  virtual WideString GenerateEmptyTableSQL(WideStringView tableName) = 0;
  virtual WideString GenerateSmartFetchMetaInfoSQL() = 0;
  virtual WideString GenerateSmartFetchKeyOnlySQL(WideStringView prefetchedFields) = 0;
  virtual WideString GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& smartFetchInfo, TRwParamsInfo& paramsInfo,
                                                    TItemHeader* firstItem, int32_t rowCount) = 0;
  virtual void PrepareSmartFetchDataByKeySQL(WideStringView sql, TSmartFetchInfo& smartFetchInfo) = 0;
};

class TRwSQLGenerator;

// What the generator asks its owner.
class TSQLGeneratorService {
 public:
  virtual ~TSQLGeneratorService() = default;
  [[noreturn]] virtual void RaiseError(const WideString& message);
  // The record's values before and after the change being written.
  virtual void* GetOldRecBuf() = 0;
  virtual void* GetNewRecBuf() = 0;
  virtual bool BlobFieldModified(const TFieldDesc&) { return false; }
  virtual TKdCommand* GetUpdateCommand() { return nullptr; }
  virtual WideString GetDBKeyList(const WideString&, const WideString&) { return {}; }
  virtual bool ParamExists(const WideString&) { return false; }
  // The record set's SQL before and after any changes, and its filter.
  virtual WideString BaseSQL() = 0;
  virtual WideString FinalSQL() = 0;
  virtual WideString FilterSQL() = 0;

  TRwSQLGenerator* Generator() const noexcept { return FGenerator; }

 private:
  friend class TRwSQLGenerator;
  TRwSQLGenerator* FGenerator = nullptr;
};

// The service over a record set's own cache: the buffers ApplyUpdates fills
// (the current record and its rollback copy outside it), and its SQL.
class TRecordSetGeneratorService : public TSQLGeneratorService {
 public:
  void* GetOldRecBuf() override;
  void* GetNewRecBuf() override;
  WideString BaseSQL() override;
  WideString FinalSQL() override;
  WideString FilterSQL() override { return {}; }
};

using TSQLGeneratorServiceClass = std::unique_ptr<TSQLGeneratorService> (*)();
template <class T>
std::unique_ptr<TSQLGeneratorService> NewGeneratorServiceOf() {
  return std::make_unique<T>();
}

class TRwSQLGenerator : public TSQLGenerator {
 public:
  explicit TRwSQLGenerator(TSQLGeneratorServiceClass serviceClass);
  ~TRwSQLGenerator() override;

  TSQLGeneratorService& Service() const { return *FService; }
  TKdRecordSet* IRecordSet() const noexcept { return FIRecordSet; }
  // Also takes the record set's command.
  void SetIRecordSet(TKdRecordSet* value);
  TKdCommand* ICommand() const noexcept { return FICommand; }

  bool DesignMode = false;
  bool DMLRefresh = false;
  bool SubstituteParamName = true;
  TRowCheck RowCheck = TRowCheck::rcNone;
  // Whether the change's writer gave the field a value (an INSERT carries a
  // null it gave); unset, the record's changed-field bits say.
  std::function<bool(const TFieldDesc&)> FieldGiven;
  WideString KeySequence;
  const WideString& RefreshSQLFields() const noexcept { return FRefreshSQLFields; }
  // The last statement names its columns "_" + field index.
  bool IsUsedIndexNameForFields() const noexcept { return FIsUsedIndexNameForFields; }

  // The statement for the record set's updating table (empty without one).
  // The markers' positions in ParamsInfo are relative to their builders:
  // add GetParamOffset for the position in the text. Index >= 0 prefixes
  // parameter names with "P_" + Index + "_" (one statement of a batch).
  WideString GenerateSQL(TRwParamsInfo& paramsInfo, TStatementType statementType, bool modifiedFieldsOnly,
                         int32_t index = -1);
  WideString GenerateSQLforUpdTable(TRwParamsInfo& paramsInfo, TKdTableInfo* updatingTableInfo,
                                    const TKeyAndDataFields& keyAndDataFields, TStatementType statementType,
                                    bool modifiedFieldsOnly, int32_t index);
  // The SELECT that reads back the row an INSERT or UPDATE (`written`) has
  // just written, from the record's new values: by its key or identity;
  // without either by the values the statement wrote (an UPDATE's changed
  // ones with `unchangedToo` also by the others its condition compared), so
  // that values the server gave (a default, a computed column) are read, not
  // matched. Empty where nothing written can find the row.
  WideString GenerateWrittenRowSQL(TRwParamsInfo& paramsInfo, TStatementType written, bool modifiedFieldsOnly,
                                   bool unchangedToo);
  int32_t GetParamOffset(const TRwParamInfo& paramInfo) const;
  // A SELECT that finds the record as an UPDATE's condition would (its old
  // values): the check of an update that changes no value.
  WideString GenerateRowCheckSQL(TRwParamsInfo& paramsInfo);

  WideString GenerateTableSQL(WideStringView tableName, WideStringView orderFields) override;
  WideString GenerateRecCountSQL(bool useBaseSQL) override;
  WideString GenerateSelectValues(WideStringView valuesList) override;
  WideString GenerateEmptyTableSQL(WideStringView tableName) override;
  WideString GenerateSmartFetchMetaInfoSQL() override;
  // Whether the key query (GenerateSmartFetchKeyOnlySQL) gives the rows of the
  // record set's query in its order: not when the select list it replaces
  // chooses rows (TOP, DISTINCT) or names what the ORDER BY sorts by (an
  // alias, a column's number), nor for a query of several SELECTs.
  bool KeyOnlySQLKeepsMeaning();
  WideString GenerateSmartFetchKeyOnlySQL(WideStringView prefetchedFields) override;
  WideString GenerateSmartFetchDataByKeySQL(TSmartFetchInfo& smartFetchInfo, TRwParamsInfo& paramsInfo,
                                            TItemHeader* firstItem, int32_t rowCount) override;
  void PrepareSmartFetchDataByKeySQL(WideStringView sql, TSmartFetchInfo& smartFetchInfo) override;

  static WideString EncodeFieldIndex(WideStringView text) { return u"_" + WideString(text); }
  // "_12" gives 12; anything else -1.
  static int32_t DecodeFieldIndex(WideStringView fieldName);

  // Field tests on explicit buffers, and on the generator's own.
  bool IsFieldValueNull(const TFieldDesc& field, void* recBuf);
  bool IsFieldNull(const TFieldDesc& field, bool useOld) { return IsFieldValueNull(field, useOld ? OldRecBuf() : NewRecBuf()); }
  bool IsFieldValueChanged(const TFieldDesc& field, void* newBuf, void* oldBuf);
  bool IsFieldChanged(const TFieldDesc& field) { return IsFieldValueChanged(field, NewRecBuf(), OldRecBuf()); }
  bool IsFieldGiven(const TFieldDesc& field) {
    return FieldGiven ? FieldGiven(field) : FIRecordSet->GetChanged(field, NewRecBuf());
  }

 protected:
  virtual void ResetBuilders();
  // The full name of the field's table.
  virtual WideString GetFieldTableName(const TKdFieldDesc& field);
  virtual int32_t MaxParamNameLength() const { return INT32_MAX; }
  virtual char16_t ParamMarkerChar() const { return u':'; }
  virtual bool UseSubstituteParamNames() const { return SubstituteParamName; }
  virtual WideString ParamPlaceholderText() const { return u"?"; }
  // Writes a marker for the field's old or new value into the builder and records it.
  virtual void AppendFieldParam(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                bool old, int32_t index, TParamDirection paramType, TStatementType statementType,
                                TKdFieldDesc& field);
  // Writes a marker named `paramName` into the builder and records it (of no field yet).
  TRwParamInfo& AppendMarker(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                             const WideString& paramName, TParamDirection paramType);
  virtual void AddInsertField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index);
  virtual void AddUpdateField(TRwParamsInfo& paramsInfo, TKdFieldDesc& field, int32_t index);
  virtual void AddSelectField(TKdFieldDesc& field);
  virtual void AppendKeyCondition(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                  int32_t index, TKdFieldDesc& field, TStatementType statementType, bool first);
  // An add that gives, or an update that changes, a value the statement
  // cannot carry (a field of no table, of another table, or read-only) is
  // refused whole, naming the field; so is either where the record set has
  // no field its updating table takes. A value counts where the writer gave
  // it (IsFieldGiven).
  void RefuseUnwritableValues(const TKeyAndDataFields& fields, bool insert);
  // A column the result holds more than once is set once: whether a copy
  // (a changed one with `changedOnly`) comes before the field in the list.
  bool ColumnListedBefore(const TKeyAndDataFields& fields, const TKdFieldDesc& field, bool changedOnly = false);
  std::string UnwritableReason(const TKdFieldDesc& field) const;
  // Whether an INSERT gives the field a value, and an UPDATE sets it.
  bool InsertGives(const TKeyAndDataFields& fields, TKdFieldDesc& field, bool modifiedFieldsOnly);
  bool UpdateSets(const TKeyAndDataFields& fields, TKdFieldDesc& field, bool modifiedFieldsOnly);
  // The fields of the updating table whose values the statement wrote and a condition can compare.
  std::vector<TKdFieldDesc*> WrittenFields(TStatementType written, bool modifiedFieldsOnly);
  // A value the server stamps on every write of the row (a row version).
  virtual bool ServerStampedField(const TKdFieldDesc&) const { return false; }
  virtual void BuildInsertSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                              bool modifiedFieldsOnly);
  virtual void BuildUpdateSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index,
                              bool modifiedFieldsOnly);
  virtual void BuildDeleteSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index);
  virtual void BuildLockSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields, int32_t index) {}
  virtual void BuildSelectList(const TKeyAndDataFields& fields);
  virtual void BuildFromClause();
  virtual void BuildRefreshSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields);
  virtual void BuildRefreshQuickSQL(TRwParamsInfo& paramsInfo, const TKeyAndDataFields& fields);
  virtual void BuildKeySelectSQL(const TKeyAndDataFields& fields);
  // The WHERE condition that finds the record: its key fields, else its
  // identity field, else every data field that is no large value. An UPDATE
  // or DELETE then adds what RowCheck asks for.
  virtual void BuildConditionText(TRwParamsInfo& paramsInfo, const std::shared_ptr<WideStringBuilder>& builder,
                                  int32_t index, const TKeyAndDataFields& fields, TStatementType statementType);
  // Refuses a condition without key, identity or any value that could find the
  // row (`largeValuesOnly`: the table's columns in the result are all large values).
  void RefuseWithoutKey(bool largeValuesOnly, TStatementType statementType);
  // Adds the row version the record was read with; false where there is none to compare.
  virtual bool AppendRowVersionCondition(TRwParamsInfo&, const std::shared_ptr<WideStringBuilder>&, int32_t,
                                         TStatementType) {
    return false;
  }

  // The updating table (null without one), and the key and data fields a
  // statement of the type reads.
  TKdTableInfo* UpdatingFields(TStatementType statementType, TKeyAndDataFields& fields);

  // ---- helpers for dialects ----
  TSQLInfo& SQLInfo() const;
  TSQLParserClass ParserClass() const;
  bool QuoteNames() const;
  // A table name normalised, quoted where needed (always with QuoteNames).
  WideString NormalizedName(WideStringView name) const;
  WideString UpdTableName() const { return NormalizedName(FTableInfo->TableName()); }
  // The field's quoted name, prefixed with its table's alias (or name) when
  // the record set reads more than one table.
  WideString QualifiedFieldName(TKdFieldDesc& field);
  WideString QuotedFieldName(TKdFieldDesc& field) { return field.ActualNameQuoted(SQLInfo(), QuoteNames()); }
  // The field's place in the record set's list.
  int32_t FieldIndex(const TFieldDesc& field) const;
  // The refresh reads through the record set's own SQL (full refresh or read-only).
  bool RefreshThroughBaseSQL() const;
  // The statement is `sql` with the condition builder's text added to its
  // WHERE clause (AddWhereCondition): the text before the condition goes to
  // the header, the text after it to the footer.
  void ConditionIntoSQL(const WideString& sql);
  WideString AssembledText() const;
  void* OldRecBuf();
  void* NewRecBuf();

  std::unique_ptr<TSQLGeneratorService> FService;
  TKdRecordSet* FIRecordSet = nullptr;
  TKdCommand* FICommand = nullptr;
  TKdTableInfo* FTableInfo = nullptr;
  std::shared_ptr<WideStringBuilder> FHeaderSB, FFldSB, FMiddleSB, FFldParamSB, FCondSB, FFooterSB;
  void* FOldRecBuf = nullptr;
  void* FNewRecBuf = nullptr;
  WideString FRefreshSQLFields;
  bool FIsUsedIndexNameForFields = false;
};

}  // namespace tarnell
