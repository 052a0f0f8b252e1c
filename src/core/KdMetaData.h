// TKdMetaData: the data-access core's catalog service. Given a metadata kind
// ("tables", "columns", ...) and restrictions ("NAME=value" items) it answers
// record data with a fixed layout per kind. The base class names the kinds,
// their restrictions and layouts and answers the two self-describing kinds
// (the kind list and the restriction list); a dialect's subclass runs the
// database queries through a record set of its connection and copies the rows
// into the result (an in-memory record cache the object owns).
//
// TDataHelper is the record buffer the class reads and writes rows through.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/KdStrings.h"
#include "core/KdVariant.h"

namespace tarnell {

class TData;
class TMemData;
class TKdConnection;
class TKdRecordSet;
class TKdTransaction;

// One record buffer over a record source; field indexes are 1-based.
class TDataHelper {
 public:
  explicit TDataHelper(TData& data) : FData(data) {}
  ~TDataHelper();
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  // Frees an earlier buffer and takes a new one of the data's record size.
  void AllocBuffer();
  void FreeBuffer();
  // Every field null (complex fields made).
  void InitRecord();
  void AppendRecord();
  // Reads the next record; false once past the end.
  bool NextRecord();
  Variant GetFieldValue(int index) const;
  void SetFieldValue(int index, const Variant& value);

 private:
  TData& FData;
  uint8_t* FRecBuf = nullptr;
};

// Restrictions: "NAME=value" items, names compared without regard to case.
using TKdRestrictions = std::vector<WideString>;
// The value of restriction `name`, empty when it is not given.
WideString RestrictionValue(const TKdRestrictions& restrictions, WideStringView name);

class TKdMetaData {
 public:
  TKdMetaData();
  virtual ~TKdMetaData();
  TKdMetaData(const TKdMetaData&) = delete;
  TKdMetaData& operator=(const TKdMetaData&) = delete;

  // The result of `kind` (trimmed, any case) under `restrictions`. It belongs
  // to this object and stays valid until the next call. An unknown kind
  // raises "Unsupported metadata kind".
  TData& GetMetaData(TKdConnection* connection, TKdTransaction* transaction, WideStringView kind,
                     const TKdRestrictions& restrictions);
  std::vector<WideString> GetMetaDataKindsList();
  std::vector<WideString> GetRestrictionsList(WideStringView kind);

  // The type list of a restriction: split at ",", trimmed, upper-cased, sorted
  // without duplicates; one empty item when nothing is left.
  static std::vector<WideString> ParseTypeList(WideStringView text);

 protected:
  // Makes the query record set; called once, after construction (Init).
  virtual std::unique_ptr<TKdRecordSet> NewResultRecordSet() = 0;
  virtual TData& SelectMetaData(const WideString& kind, const TKdRestrictions& restrictions);
  virtual std::vector<WideString> ListMetaDataKinds();
  virtual std::vector<WideString> ListRestrictions(const WideString& kind);

  virtual void DefineMetaDataKindsLayout();
  virtual TData& QueryMetaDataKinds(const TKdRestrictions& restrictions);
  virtual void DefineRestrictionsLayout();
  virtual TData& QueryRestrictions(const TKdRestrictions& restrictions);
  virtual void DefineTablesLayout();
  virtual TData& QueryTables(const TKdRestrictions& restrictions) = 0;
  virtual void DefineColumnsLayout();
  virtual TData& QueryColumns(const TKdRestrictions& restrictions) = 0;
  virtual void DefineProceduresLayout();
  virtual TData& QueryProcedures(const TKdRestrictions& restrictions) = 0;
  virtual void DefineProcedureParametersLayout();
  virtual TData& QueryProcedureParameters(const TKdRestrictions& restrictions) = 0;
  virtual void DefineIndexesLayout();
  virtual TData& QueryIndexes(const TKdRestrictions& restrictions) = 0;
  virtual void DefineIndexColumnsLayout();
  virtual TData& QueryIndexColumns(const TKdRestrictions& restrictions) = 0;
  virtual void DefineConstraintsLayout();
  virtual TData& QueryConstraints(const TKdRestrictions& restrictions) = 0;
  virtual void DefineConstraintColumnsLayout();
  virtual TData& QueryConstraintColumns(const TKdRestrictions& restrictions);
  virtual void DefineDatabasesLayout();
  virtual TData& QueryDatabases(const TKdRestrictions& restrictions);
  virtual TData& QueryDataTypes(const TKdRestrictions& restrictions);
  virtual TData& QueryUsers(const TKdRestrictions& restrictions);
  virtual TData& QueryRoles(const TKdRestrictions& restrictions);
  virtual TData& QueryUDTs(const TKdRestrictions& restrictions);
  virtual TData& QueryPackages(const TKdRestrictions& restrictions);

  // A layout: the result's fields cleared (ClearResultFields), fields added, laid out (InitResultFields).
  void ClearResultFields();
  void AddResultField(WideStringView name, uint16_t dataType, int32_t length = 0);
  void InitResultFields();
  struct TResultFieldDef {
    const char16_t* Name;
    uint16_t DataType;
    int32_t Length = 0;
  };
  // The three steps for a whole layout.
  void DefineLayout(std::initializer_list<TResultFieldDef> fields);
  // The result opened empty, ready for rows; positioned at its start when done.
  void OpenResult();
  TData& FinishResult();
  // Field SourceIndexes[i] of the query record set's row into field
  // DestIndexes[i] of the result row (1-based).
  void CopyFieldValues(const std::vector<int>& sourceIndexes, const std::vector<int>& destIndexes);
  // Appends "Column <op> 'value'" (or "Column IS NULL" when forced without a
  // value) to `where`, joined by " AND "; the value a quoted literal.
  void AppendCondition(WideString& where, WideStringView column, bool force, const WideString& value);
  [[noreturn]] static void Unsupported();

  std::unique_ptr<TMemData> FMemData;
  std::unique_ptr<TDataHelper> FMemDataHelper;
  std::unique_ptr<TKdRecordSet> FRecordSet;
  std::unique_ptr<TDataHelper> FRecordSetHelper;
  WideString FOperator = u"=";

 private:
  friend void InitMetaData(TKdMetaData& metaData);
  void Init();
};

// Completes a new metadata object (its query record set); the class getters call it.
void InitMetaData(TKdMetaData& metaData);

}  // namespace tarnell
